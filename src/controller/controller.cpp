/*
 * Passes the nodes an informer delivers to the node handlers by way of two work queues. The
 * informer's callbacks queue no more than a key and an event type; Run starts one worker per
 * queue, and processNextItem takes each Event through processItem, which looks the node up in the
 * store and calls the handlers. A failed look-up goes back to its queue for a limited number of
 * tries. Both workers share the store, the per-node turns and the record of own writes.
 * NewController builds these parts, and Run then blocks until the stop signal has closed and its
 * threads have ended.
 */
#include "controller/controller.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <utility>

#include "controller/node_events.h"
#include "handler/helpers/meta.h"
#include "handler/persistent_labels.h"
#include "handler/persistent_taints.h"
#include "kube/runtime.h"

namespace norvane::controller {

// Reported by Run when the stop signal closes before the first list is loaded.
const Error errCacheSyncTimeout = Error::Sentinel("timed out waiting for caches to sync");

namespace {

// Counts the tries after the first one, so an Event that keeps failing is processed 1 + 5 = 6
// times.
constexpr int kMaxRequeues = 5;
// The type of the Event that marks where a pass over every node ends; its key is empty.
constexpr char kPassEnd[] = "pass-end";
constexpr std::chrono::seconds kWorkerRestartPause{1};

// The cast gives null for a null pointer and for an object that is no Node; both count as not
// behind, so the pass goes on.
bool IsBehind(handler::OwnWrites& own_writes, const kube::ObjectPtr& obj) {
  const auto* node = dynamic_cast<const kube::Node*>(obj.get());
  return node != nullptr && own_writes.IsBehind(*node);
}

}  // namespace

// Hashes just the two fields that Event's operator== compares, so equal Events get equal hashes.
// The factor makes the order of the fields count: swapping key and type normally changes the
// result.
std::size_t EventHash::operator()(const Event& event) const {
  std::hash<std::string> hash;
  return hash(event.key) * 31 + hash(event.eventType);
}

// The two HandlerThreads read this->eventHandlers because the parameter of that name has already
// been moved from. That needs the member to stay declared before them in the class, since members
// are initialised in declaration order. The callbacks are registered here, before Run starts the
// informer.
Controller::Controller(::norvane::log::Logger log, std::shared_ptr<kube::Client> cs,
                       std::shared_ptr<EventQueue> createdQueue,
                       std::shared_ptr<EventQueue> updatedQueue,
                       std::shared_ptr<kube::SharedInformer> informer,
                       std::shared_ptr<const kube::StoreReader> store,
                       std::vector<std::shared_ptr<handler::Handler>> eventHandlers,
                       std::shared_ptr<PassDrift> drift, std::shared_ptr<events::Recorder> recorder,
                       std::shared_ptr<handler::OwnWrites> own_writes)
    : log(std::move(log)),
      cs(std::move(cs)),
      createdQueue(std::move(createdQueue)),
      updatedQueue(std::move(updatedQueue)),
      informer(std::move(informer)),
      store_(std::move(store)),
      eventHandlers(std::move(eventHandlers)),
      create_handlers_(std::make_unique<HandlerThreads>(this->eventHandlers)),
      update_handlers_(std::make_unique<HandlerThreads>(this->eventHandlers)),
      drift_(std::move(drift)),
      recorder_(std::move(recorder)),
      own_writes_(std::move(own_writes)) {
  // The callbacks only add to the queues, so delivery is never held up by API calls.
  EventQueue* created = this->createdQueue.get();
  // The callbacks hold raw pointers, so both queues must outlive every delivery. Run joins the
  // informer's thread before it returns, while the controller still owns them.
  EventQueue* updated = this->updatedQueue.get();
  // The first list's Events wait in the created queue, a resync's in the updated one: the
  // marker of a pass's end goes behind them.
  std::function<void(bool)> pass_delivered;
  // Without a PassDrift the function stays empty and no marker is queued.
  if (drift_ != nullptr) {
    pass_delivered = [created, updated](bool first_list) {
      (first_list ? created : updated)->Add(Event{"", kPassEnd});
    };
  }
  this->informer->AddEventHandler(kube::ResourceEventHandlerFuncs{
      .AddFunc =
          [created](const kube::ObjectPtr& obj) {
            // An object no key can be made from is skipped.
            if (auto key = kube::MetaNamespaceKeyFunc(obj)) created->Add(Event{*key, "create"});
          },
      .UpdateFunc =
          [updated](const kube::ObjectPtr& old_obj, const kube::ObjectPtr&) {
            // A node's name can't change, so the old object gives the same key as the new one; the
            // current copy is read from the store later.
            if (auto key = kube::MetaNamespaceKeyFunc(old_obj)) {
              updated->Add(Event{*key, "update"});
            }
          },
      .DeleteFunc = nullptr,
      .AllDeliveredFunc = std::move(pass_delivered),
  });
}

Result<std::shared_ptr<Controller>> NewController(const ::norvane::log::Logger& log,
                                                  std::shared_ptr<kube::Client> cs,
                                                  std::shared_ptr<manifests::Repository> repository,
                                                  const Options& options,
                                                  std::shared_ptr<Env> env) {
  auto informer = kube::NewNodeInformer(
      cs, std::chrono::duration_cast<std::chrono::milliseconds>(options.resync_period), log, env,
      {.request_timeout = options.request_timeout,
       .watch_restarts = options.watch_restarts,
       .relists = options.relists});
  // Both handlers write each node in one pass; a pass on a copy without those writes waits for
  // their echo.
  auto own_writes = std::make_shared<handler::OwnWrites>();
  handler::Observers observers;
  std::shared_ptr<PassDrift> drift;
  // One given family is enough to measure drift. With none, `drift` stays null and is not among
  // the observers.
  if (options.drift.group_nodes != nullptr || options.drift.group_nodes_changed != nullptr ||
      options.drift.last_pass_end != nullptr) {
    drift = std::make_shared<PassDrift>(options.drift, env);
    observers.push_back(drift);
  }
  std::shared_ptr<events::Recorder> recorder;
  // The same recorder goes to the observer that feeds it and to the controller, which starts and
  // stops it in Run.
  if (options.events) {
    recorder = std::make_shared<events::Recorder>(cs, *options.events, env, log);
    observers.push_back(std::make_shared<NodeEvents>(recorder));
  }
  auto labels = handler::NewPersistentNodeLabelsHandler(
      log, cs, options.state_update_interval, options.patch_attempts, repository, env,
      options.labels_metrics, observers, own_writes);
  auto taints = handler::NewPersistentNodeTaintsHandler(
      log, cs, options.state_update_interval, options.patch_attempts, repository,
      nodes::ServiceTaintKeys(options.protected_taint_keys), env, options.taints_metrics, observers,
      own_writes);
  // Fetched in a statement of its own: the call below moves `informer`, and the order in which
  // arguments are evaluated is not fixed.
  std::shared_ptr<const kube::StoreReader> store = informer->GetStore();
  return std::make_shared<Controller>(
      log, std::move(cs), std::make_shared<EventQueue>(env, options.created_queue_metrics),
      std::make_shared<EventQueue>(env, options.updated_queue_metrics), std::move(informer),
      std::move(store),
      std::vector<std::shared_ptr<handler::Handler>>{std::move(taints), std::move(labels)},
      std::move(drift), std::move(recorder), std::move(own_writes));
}

// The recorder is started before any worker and stopped after the last one is joined, so that the
// final passes still find it running.
void Controller::Run(const StopSignal& stop, OnStop on_stop) {
  log.Info("starting norvane controller");
  if (recorder_) recorder_->Start();
  std::thread informer_thread([this, &stop] { informer->Run(stop); });

  // Workers start only after the sync; a look-up in a half-filled cache would take an existing
  // node for a vanished one.
  if (!kube::WaitForCacheSync(stop, [this] { return HasSynced(); })) {
    kube::HandleError(errCacheSyncTimeout);
    // No worker has been started yet, so Events already waiting are left unhandled, whatever
    // `on_stop` says.
    updatedQueue->ShutDown();
    createdQueue->ShutDown();
    informer_thread.join();
    if (recorder_) recorder_->Stop();
    return;
  }
  log.Info("norvane controller synced and ready");

  const bool drain = on_stop == OnStop::kDrain;
  auto worker = [this, &stop, drain](EventQueue& queue) {
    kube::Until(
        [this, &queue, &stop, drain] {
          // With kDrain the stop signal is not consulted and the loop runs until Get yields
          // nothing. With kDrop it is checked before each Get. If the stop closes during the first
          // of four Events, kDrain handles 4 and kDrop 1.
          while ((drain || !stop.Closed()) && processNextItem(queue)) {
          }
        },
        kWorkerRestartPause, stop);
  };
  // std::thread copies its arguments, so std::ref is needed to hand over the queue itself.
  std::thread created_worker(worker, std::ref(*createdQueue));
  std::thread updated_worker(worker, std::ref(*updatedQueue));

  stop.Wait();
  // Wakes a worker that is blocked in Get on an empty queue; without it the joins below would not
  // return.
  updatedQueue->ShutDown();
  createdQueue->ShutDown();
  created_worker.join();
  updated_worker.join();
  informer_thread.join();
  if (recorder_) recorder_->Stop();
}

bool Controller::HasSynced() const { return informer->HasSynced(); }

// False means that the queue is shut down with nothing left and ends the worker's loop. A failed
// Event still gives true, so the worker moves on to the next.
bool Controller::processNextItem(EventQueue& queue) {
  std::optional<Event> event = queue.Get();
  if (!event) return false;

  Status processed = processItem(event->key, event->eventType);
  if (processed) {
    // Clears the requeue count, so the same Event starts with all its tries the next time.
    queue.Forget(*event);
  } else if (queue.NumRequeues(*event) < kMaxRequeues) {
    // Counts 0 to 4 lead to another try; at 5, after the sixth failure, the Event is dropped.
    log.Error("error processing, retry", "event", event->key, processed.error());
    queue.AddRateLimited(*event);
  } else {
    log.Error("error processing, giving up, too many retries", "event", event->key,
              processed.error());
    queue.Forget(*event);
    kube::HandleError(processed.error());
  }
  // Reached once for each Event taken, whatever its outcome, and after any requeue.
  queue.Done(*event);
  return true;
}

// Only a failed look-up returns an error and so leads to a retry. A vanished node, a copy behind
// our own write and an unknown type all count as processed.
Status Controller::processItem(const std::string& key, const std::string& eventType) {
  // The marker names no node, so it is dealt with before a turn is taken or the store is asked.
  if (eventType == kPassEnd && drift_) {
    drift_->PassEnded();
    return OkStatus();
  }
  // Looked up once the turn is ours: a pass that waited sees what the one before it wrote.
  const NodeTurns::Turn turn = turns_.Take(key);
  // The turn is kept until this method returns, so it covers the handlers' run as well as the
  // look-up.
  Result<kube::ObjectPtr> obj = store_->GetByKey(key);
  if (!obj) {
    return Error::Wrap(fmt::format("error fetching object with key {} from store", key),
                       obj.error());
  }
  // A success without an object: the node left the cache after its Event was queued.
  if (*obj == nullptr) {
    log.Info("object does not exist", "name", helpers::GetObjectMetaData(*obj).Name, "key", key);
    return OkStatus();
  }
  const kube::ObjectPtr& node = *obj;
  // After a write answered with version 7, a cached copy at version 5 is left alone and one at 7
  // is passed on.
  if (own_writes_ && IsBehind(*own_writes_, node)) {
    // The watch has yet to bring a write of this daemon's: the pass its echo brings computes
    // from the node with that write.
    log.Debug("the cached node is older than this daemon's last write of it, left to its echo",
              "key", key);
    return OkStatus();
  }
  if (eventType == "create") {
    // The lambda refers to `node` by reference, so Run must not return before each handler is
    // finished with it.
    create_handlers_->Run([&node](handler::Handler& h) { h.ObjectCreated(node); });
  } else if (eventType == "delete") {
    // The constructor registers no delete callback; such an Event is accepted without any work.
    return OkStatus();
  } else if (eventType == "update") {
    // The cached node goes in as the old object, and null tells the handler that there is no
    // separate new one.
    update_handlers_->Run([&node](handler::Handler& h) { h.ObjectUpdated(node, nullptr); });
  } else {
    // Types are compared exactly, so "Update" ends up here; a retry could not help, hence no
    // error.
    log.Warn("got unexpected event type", "event_type", eventType);
  }
  return OkStatus();
}

}  // namespace norvane::controller
