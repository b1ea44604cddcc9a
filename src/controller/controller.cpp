#include "controller/controller.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <utility>

#include "config/config.h"
#include "handler/helpers/meta.h"
#include "handler/persistent_labels.h"
#include "handler/persistent_taints.h"
#include "kube/runtime.h"

namespace norvane::controller {

const Error errCacheSyncTimeout = Error::Sentinel("timed out waiting for caches to sync");

namespace {

constexpr int kMaxRequeues = 5;
constexpr std::chrono::seconds kWorkerRestartPause{1};

}  // namespace

std::size_t EventHash::operator()(const Event& event) const {
  std::hash<std::string> hash;
  return hash(event.key) * 31 + hash(event.eventType);
}

Controller::Controller(::norvane::log::Logger log, std::shared_ptr<kube::Client> cs,
                       std::shared_ptr<kube::SharedInformer> informer,
                       std::vector<std::shared_ptr<handler::Handler>> eventHandlers)
    : log(std::move(log)),
      cs(std::move(cs)),
      createdQueue(std::make_unique<EventQueue>()),
      updatedQueue(std::make_unique<EventQueue>()),
      informer(std::move(informer)),
      eventHandlers(std::move(eventHandlers)),
      getByKey([inf = this->informer.get()](const std::string& key) { return inf->GetByKey(key); }),
      createHandlers(std::make_unique<HandlerThreads>(this->eventHandlers)),
      updateHandlers(std::make_unique<HandlerThreads>(this->eventHandlers)) {
  // The callbacks only add to the queues, so delivery is never held up by API calls.
  EventQueue* created = createdQueue.get();
  EventQueue* updated = updatedQueue.get();
  this->informer->AddEventHandler(kube::ResourceEventHandlerFuncs{
      .AddFunc =
          [created](const kube::ObjectPtr& obj) {
            if (auto key = kube::MetaNamespaceKeyFunc(obj)) created->Add(Event{*key, "create"});
          },
      .UpdateFunc =
          [updated](const kube::ObjectPtr& oldObj, const kube::ObjectPtr&) {
            if (auto key = kube::MetaNamespaceKeyFunc(oldObj)) {
              updated->Add(Event{*key, "update"});
            }
          },
      .DeleteFunc = nullptr,
  });
}

Result<std::shared_ptr<Controller>> NewController(
    const ::norvane::log::Logger& log, std::shared_ptr<kube::Client> cs,
    std::shared_ptr<manifests::Repository> repository) {
  const config::ControllerConfig& settings = config::Config().Controller;
  return NewController(
      log, std::move(cs), std::move(repository),
      Options{
          .resync_period = std::chrono::seconds(settings.EventHandlerResyncPeriod),
          .state_update_interval = std::chrono::seconds(settings.ConfigMapRequestInterval),
          .patch_attempts = settings.PatchLabelsAttempts,
          .protected_taint_keys = settings.ProtectedTaintKeys,
      },
      RealEnv());
}

Result<std::shared_ptr<Controller>> NewController(const ::norvane::log::Logger& log,
                                                  std::shared_ptr<kube::Client> cs,
                                                  std::shared_ptr<manifests::Repository> repository,
                                                  const Options& options,
                                                  std::shared_ptr<Env> env) {
  auto informer = kube::NewNodeInformer(
      cs, std::chrono::duration_cast<std::chrono::milliseconds>(options.resync_period), log, env);
  auto labels = handler::NewPersistentNodeLabelsHandler(log, cs, options.state_update_interval,
                                                        options.patch_attempts, repository);
  auto taints = handler::NewPersistentNodeTaintsHandler(
      log, cs, options.state_update_interval, options.patch_attempts, repository,
      nodes::ServiceTaintKeys(options.protected_taint_keys));
  return std::make_shared<Controller>(
      log, std::move(cs), std::move(informer),
      std::vector<std::shared_ptr<handler::Handler>>{std::move(taints), std::move(labels)});
}

void Controller::Run(const StopSignal& stop) {
  log.Info("starting norvane controller");
  std::thread informerThread([this, &stop] { informer->Run(stop); });

  if (!kube::WaitForCacheSync(stop, [this] { return HasSynced(); })) {
    kube::HandleError(errCacheSyncTimeout);
    updatedQueue->ShutDown();
    createdQueue->ShutDown();
    informerThread.join();
    return;
  }
  log.Info("norvane controller synced and ready");

  auto worker = [this, &stop](EventQueue& queue) {
    kube::Until(
        [this, &queue] {
          while (processNextItem(queue)) {
          }
        },
        kWorkerRestartPause, stop);
  };
  std::thread createdWorker(worker, std::ref(*createdQueue));
  std::thread updatedWorker(worker, std::ref(*updatedQueue));

  stop.wait();
  updatedQueue->ShutDown();
  createdQueue->ShutDown();
  createdWorker.join();
  updatedWorker.join();
  informerThread.join();
}

bool Controller::HasSynced() const { return informer->HasSynced(); }

bool Controller::processNextItem(EventQueue& queue) {
  std::optional<Event> event = queue.Get();
  if (!event) return false;

  Status processed = processItem(event->key, event->eventType);
  if (processed) {
    queue.Forget(*event);
  } else if (queue.NumRequeues(*event) < kMaxRequeues) {
    log.Error("error processing, retry", "event", event->key, processed.error());
    queue.AddRateLimited(*event);
  } else {
    log.Error("error processing, giving up, too many retries", "event", event->key,
              processed.error());
    queue.Forget(*event);
    kube::HandleError(processed.error());
  }
  queue.Done(*event);
  return true;
}

Status Controller::processItem(const std::string& key, const std::string& eventType) {
  Result<kube::ObjectPtr> obj = getByKey(key);
  if (!obj) {
    return Error::Wrap(fmt::format("error fetching object with key {} from store", key),
                       obj.error());
  }
  if (*obj == nullptr) {
    log.Info("object does not exist", "name", helpers::GetObjectMetaData(*obj).Name, "key", key);
    return OkStatus();
  }
  const kube::ObjectPtr& node = *obj;
  if (eventType == "create") {
    createHandlers->Run([&node](handler::Handler& h) { h.ObjectCreated(node); });
  } else if (eventType == "delete") {
    return OkStatus();
  } else if (eventType == "update") {
    updateHandlers->Run([&node](handler::Handler& h) { h.ObjectUpdated(node, nullptr); });
  } else {
    log.Warn("got unexpected event type", "event_type", eventType);
  }
  return OkStatus();
}

}  // namespace norvane::controller
