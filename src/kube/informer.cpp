#include "kube/informer.h"
#include "base/strings.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "kube/backoff.h"
#include "kube/clock.h"

namespace norvane::kube {

namespace {

namespace dom = simdjson::dom;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A watch that ends cleanly sooner than this without a single event counts as a failure,
// so a server that closes every watch at once is not asked again in a tight loop.
constexpr auto kMinWatchLength = 1s;

std::string_view StringAt(dom::element element, std::string_view pointer) {
  std::string_view value;
  if (element.at_pointer(pointer).get(value) != simdjson::SUCCESS) return {};
  return value;
}

struct Notification {
  enum Kind { kAdd, kUpdate, kDelete, kSynced } kind;
  ObjectPtr old_obj;
  ObjectPtr obj;
};

}  // namespace

std::optional<std::string> MetaNamespaceKeyFunc(const ObjectPtr& obj) {
  if (!obj || obj->Metadata.Name.empty()) return std::nullopt;
  if (obj->Metadata.Namespace.empty()) return obj->Metadata.Name;
  return obj->Metadata.Namespace + "/" + obj->Metadata.Name;
}

// Everything the informer's threads share. Held by shared_ptr, so a reflector thread left
// behind in a request at stop still has it when the request returns.
struct SharedInformer::Impl {
  Impl(std::shared_ptr<Client> client, std::string path, ObjectDecoder decode,
       std::chrono::milliseconds resync, log::Logger logger, InformerOptions options)
      : client(std::move(client)),
        path(std::move(path)),
        decode(std::move(decode)),
        resync(resync),
        log(std::move(logger)),
        options(options) {}

  // How one watch ended.
  enum class WatchEnd { kEnded, kExpired, kFailed, kStopped };

  void Reflect();
  // `answered` tells a failure the server answered from one it did not (no connection, no
  // HTTP status in time), which is retried sooner.
  Status ListAndReplace(bool& answered);
  WatchEnd Watch(std::optional<Error>& failure, bool& answered);
  Status HandleWatchLine(std::string_view line, dom::parser& parser, bool& expired);
  // Applies a change to the store and queues its notification, under both locks.
  void Apply(const std::string& key, ObjectPtr obj, bool deleted);
  void Push(Notification n);
  void Deliver();
  void DeliverResync();
  void Shutdown();
  bool Stopping();
  // Waits `d` unless stopping; false when stopping.
  bool Sleep(std::chrono::milliseconds d) { return !stop.wait_for(d); }

  const std::shared_ptr<Client> client;
  const std::string path;
  const ObjectDecoder decode;
  const std::chrono::milliseconds resync;
  const log::Logger log;
  const InformerOptions options;
  std::vector<ResourceEventHandlerFuncs> handlers;  // set before Run

  mutable std::shared_mutex store_mu;
  std::unordered_map<std::string, ObjectPtr> store;
  std::string resource_version;  // the reflector's own; last seen
  bool list_delivered = false;   // reflector's own: the synced marker was queued

  std::mutex queue_mu;  // taken after store_mu when both are held
  std::condition_variable queue_cv;
  std::deque<Notification> queue;
  bool stopping = false;

  std::atomic<bool> synced{false};
  StopSignal stop;            // closed by Shutdown
  StopSignal reflector_done;  // closed when the reflector thread ends
  std::mutex watch_mu;
  std::shared_ptr<StopSignal> current_watch;  // closed to abandon the open watch
  std::mt19937_64 rng{std::random_device{}()};
};

SharedInformer::SharedInformer(std::shared_ptr<Client> client, std::string resource_path,
                               ObjectDecoder decode, std::chrono::milliseconds resync_period,
                               log::Logger logger, InformerOptions options)
    : impl_(std::make_shared<Impl>(std::move(client), std::move(resource_path), std::move(decode),
                                   resync_period, std::move(logger), options)) {}

SharedInformer::~SharedInformer() = default;

void SharedInformer::AddEventHandler(ResourceEventHandlerFuncs handler) {
  impl_->handlers.push_back(std::move(handler));
}

bool SharedInformer::HasSynced() const { return impl_->synced.load(); }

Result<ObjectPtr> SharedInformer::GetByKey(const std::string& key) const {
  std::shared_lock lock(impl_->store_mu);
  auto it = impl_->store.find(key);
  return it == impl_->store.end() ? ObjectPtr() : it->second;
}

std::vector<ObjectPtr> SharedInformer::List() const {
  std::shared_lock lock(impl_->store_mu);
  std::vector<ObjectPtr> out;
  out.reserve(impl_->store.size());
  for (const auto& [key, obj] : impl_->store) out.push_back(obj);
  return out;
}

namespace {

class InformerStore final : public StoreReader {
 public:
  explicit InformerStore(const SharedInformer* informer) : informer_(informer) {}
  Result<ObjectPtr> GetByKey(const std::string& key) const override {
    return informer_->GetByKey(key);
  }
  std::vector<ObjectPtr> List() const override { return informer_->List(); }

 private:
  const SharedInformer* informer_;
};

}  // namespace

std::shared_ptr<const StoreReader> SharedInformer::GetStore() const {
  return std::make_shared<InformerStore>(this);
}

void SharedInformer::Run(const StopSignal& stop) {
  std::shared_ptr<Impl> impl = impl_;
  std::thread reflector([impl] {
    impl->Reflect();
    impl->reflector_done.close();
  });
  std::thread delivery([impl] { impl->Deliver(); });
  stop.wait();
  impl->Shutdown();
  delivery.join();
  // A watch sees the stop at its next progress call, about once a second (later on a loaded
  // machine); a list request cannot be cut short, so a reflector still busy after 3 s is left
  // to end on its own (it shares the state it uses).
  if (impl->reflector_done.wait_for(3s)) {
    reflector.join();
  } else {
    reflector.detach();
  }
}

void SharedInformer::Impl::Shutdown() {
  {
    std::lock_guard lock(queue_mu);
    stopping = true;
  }
  queue_cv.notify_all();
  std::lock_guard lock(watch_mu);
  stop.close();
  if (current_watch) current_watch->close();
}

bool SharedInformer::Impl::Stopping() { return stop.closed(); }

void SharedInformer::Impl::Reflect() {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Backoff backoff({options.initial_backoff, options.max_backoff, options.max_unanswered_backoff,
                   options.backoff_reset},
                  RealClock(), [&] { return unit(rng); });
  bool need_list = true;
  while (!Stopping()) {
    bool answered = true;
    if (need_list) {
      if (Status listed = ListAndReplace(answered); !listed) {
        if (Stopping()) return;
        log.Error("failed to list", "resource", path, listed.error());
        Sleep(backoff.Next(answered));
        continue;
      }
      need_list = false;
    }
    std::optional<Error> failure;
    switch (Watch(failure, answered)) {
      case WatchEnd::kEnded:
        break;
      case WatchEnd::kExpired:
        log.Info("resource version too old, listing again", "resource", path, "resource_version",
                 resource_version);
        need_list = true;
        Sleep(backoff.Next(true));
        break;
      case WatchEnd::kFailed:
        log.Error("failed to watch", "resource", path, *failure);
        Sleep(backoff.Next(answered));
        break;
      case WatchEnd::kStopped:
        return;
    }
  }
}

Status SharedInformer::Impl::ListAndReplace(bool& answered) {
  // A parser of its own, freed after the list: pages are far larger than watch events.
  dom::parser parser;
  std::unordered_set<std::string> listed;
  std::string list_version;
  std::string next;
  do {
    std::string page_path = fmt::format("{}?limit={}", path, options.page_size);
    if (!next.empty()) page_path += "&continue=" + EscapeQueryValue(next);
    Result<std::string> body = client->Get(page_path);
    if (!body.ok()) {
      answered = body.error().http_status() != 0;
      return body.error();
    }
    dom::element doc;
    if (auto error = parser.parse(*body).get(doc); error != simdjson::SUCCESS) {
      return Error(fmt::format("decode list: {}", simdjson::error_message(error)));
    }
    list_version = StringAt(doc, "/metadata/resourceVersion");
    next = StringAt(doc, "/metadata/continue");
    dom::array items;
    if (auto error = doc["items"].get(items);
        error != simdjson::SUCCESS && error != simdjson::NO_SUCH_FIELD) {
      return Error("decode list: items: must be a list");
    }
    // Decode the whole page first, so a bad item leaves the store untouched by it.
    std::vector<std::pair<std::string, ObjectPtr>> page;
    page.reserve(items.size());
    for (dom::element item : items) {
      Result<ObjectPtr> obj = decode(item);
      if (!obj.ok()) return Error::Wrap("decode list item", obj.error());
      std::optional<std::string> key = MetaNamespaceKeyFunc(*obj);
      if (!key) return Error("decode list item: an object without a name");
      page.emplace_back(std::move(*key), std::move(*obj));
    }
    if (Stopping()) return OkStatus();
    for (auto& [key, obj] : page) {
      listed.insert(key);
      Apply(key, std::move(obj), false);
    }
  } while (!next.empty());

  // Objects that the list no longer has were deleted while nobody watched.
  std::vector<std::pair<std::string, ObjectPtr>> gone;
  {
    std::shared_lock lock(store_mu);
    for (const auto& [key, obj] : store) {
      if (listed.count(key) == 0) gone.emplace_back(key, obj);
    }
  }
  std::sort(gone.begin(), gone.end());
  for (auto& [key, obj] : gone) Apply(key, std::move(obj), true);
  resource_version = list_version;
  if (!list_delivered) {
    list_delivered = true;
    Push(Notification{Notification::kSynced, nullptr, nullptr});
  }
  return OkStatus();
}

void SharedInformer::Impl::Apply(const std::string& key, ObjectPtr obj, bool deleted) {
  std::unique_lock store_lock(store_mu);
  auto it = store.find(key);
  Notification n;
  if (deleted) {
    if (it == store.end()) return;  // never seen: nothing to tell
    store.erase(it);
    n = Notification{Notification::kDelete, nullptr, std::move(obj)};
  } else if (it == store.end()) {
    store.emplace(key, obj);
    n = Notification{Notification::kAdd, nullptr, std::move(obj)};
  } else {
    ObjectPtr old = std::exchange(it->second, obj);
    n = Notification{Notification::kUpdate, std::move(old), std::move(obj)};
  }
  Push(std::move(n));
}

void SharedInformer::Impl::Push(Notification n) {
  {
    std::lock_guard lock(queue_mu);
    queue.push_back(std::move(n));
  }
  queue_cv.notify_one();
}

SharedInformer::Impl::WatchEnd SharedInformer::Impl::Watch(std::optional<Error>& failure,
                                                           bool& answered) {
  std::shared_ptr<StopSignal> abandon;
  {
    std::lock_guard lock(watch_mu);
    if (stop.closed()) return WatchEnd::kStopped;
    abandon = current_watch = std::make_shared<StopSignal>();
  }
  const auto min_timeout = std::chrono::duration<double>(options.min_watch_timeout).count();
  std::uniform_real_distribution<double> spread(1.0, 2.0);
  const auto timeout = static_cast<std::int64_t>(min_timeout * spread(rng));
  const std::string watch_path =
      fmt::format("{}?allowWatchBookmarks=true&resourceVersion={}&timeoutSeconds={}&watch=true",
                  path, EscapeQueryValue(resource_version), timeout);

  dom::parser parser;
  bool expired = false;
  int events = 0;
  const auto started = Steady::now();
  std::atomic<Steady::rep> last_heard{started.time_since_epoch().count()};
  std::atomic<bool> silent{false};
  // A hung server or a connection that died without a word shows only as silence.
  std::thread watchdog([&] {
    const auto check = std::min<std::chrono::milliseconds>(options.watch_silence_limit / 4, 1s);
    while (!abandon->wait_for(check)) {
      const Steady::time_point heard{Steady::duration(last_heard.load())};
      if (Steady::now() - heard > options.watch_silence_limit) {
        silent = true;
        abandon->close();
      }
    }
  });
  Status watched = client->Watch(
      watch_path,
      [&](std::string_view line) {
        if (abandon->closed()) return;  // the rest of an abandoned stream
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
        ++events;
        last_heard = Steady::now().time_since_epoch().count();
        if (Status s = HandleWatchLine(line, parser, expired); !s || expired) {
          if (!s) failure = s.error();
          abandon->close();
        }
      },
      *abandon);
  abandon->close();
  watchdog.join();
  {
    std::lock_guard lock(watch_mu);
    current_watch.reset();
  }
  if (Stopping()) return WatchEnd::kStopped;
  if (silent) {
    answered = false;
    failure = Error(fmt::format(
        "no event or bookmark for {} ms: the watch is taken for dead",
        std::chrono::duration_cast<std::chrono::milliseconds>(options.watch_silence_limit)
            .count()));
    return WatchEnd::kFailed;
  }
  if (expired) return WatchEnd::kExpired;
  if (failure) return WatchEnd::kFailed;
  if (!watched.ok()) {
    if (watched.error().http_status() == 410) return WatchEnd::kExpired;
    failure = watched.error();
    answered = watched.error().http_status() != 0;
    return WatchEnd::kFailed;
  }
  if (events == 0 && Steady::now() - started < kMinWatchLength) {
    failure = Error("very short watch: the server ended it within a second and sent nothing");
    return WatchEnd::kFailed;
  }
  return WatchEnd::kEnded;
}

Status SharedInformer::Impl::HandleWatchLine(std::string_view line, dom::parser& parser,
                                             bool& expired) {
  dom::element event;
  if (auto error = parser.parse(line.data(), line.size()).get(event); error != simdjson::SUCCESS) {
    return Error(fmt::format("decode watch event: {}", simdjson::error_message(error)));
  }
  std::string_view type;
  dom::element object;
  if (event["type"].get(type) != simdjson::SUCCESS ||
      event["object"].get(object) != simdjson::SUCCESS) {
    return Error("decode watch event: no type or object");
  }
  if (type == "BOOKMARK") {
    resource_version = StringAt(object, "/metadata/resourceVersion");
    return OkStatus();
  }
  if (type == "ERROR") {
    std::int64_t code = 0;
    if (object["code"].get(code) != simdjson::SUCCESS) code = 0;
    if (code == 410) {
      expired = true;
      return OkStatus();
    }
    std::string_view message = StringAt(object, "/message");
    return Error(message.empty() ? "watch error event" : std::string(message),
                 static_cast<int>(code));
  }
  const bool deleted = type == "DELETED";
  if (!deleted && type != "ADDED" && type != "MODIFIED") {
    return Error(fmt::format("decode watch event: unknown type \"{}\"", type));
  }
  Result<ObjectPtr> obj = decode(object);
  if (!obj.ok()) return Error::Wrap("decode watch event", obj.error());
  std::optional<std::string> key = MetaNamespaceKeyFunc(*obj);
  if (!key) return Error("decode watch event: an object without a name");
  resource_version = (*obj)->Metadata.ResourceVersion;
  Apply(*key, std::move(*obj), deleted);
  return OkStatus();
}

void SharedInformer::Impl::Deliver() {
  std::optional<Steady::time_point> next_resync;
  for (;;) {
    Notification n;
    {
      std::unique_lock lock(queue_mu);
      for (;;) {
        if (stopping) return;
        if (!queue.empty()) break;
        if (next_resync && Steady::now() >= *next_resync) {
          lock.unlock();  // DeliverResync takes store_mu, which comes first
          DeliverResync();
          lock.lock();
          next_resync = Steady::now() + resync;
          continue;
        }
        if (next_resync) {
          queue_cv.wait_until(lock, *next_resync);
        } else {
          queue_cv.wait(lock);
        }
      }
      n = std::move(queue.front());
      queue.pop_front();
    }
    for (const ResourceEventHandlerFuncs& h : handlers) {
      switch (n.kind) {
        case Notification::kAdd:
          if (h.AddFunc) h.AddFunc(n.obj);
          break;
        case Notification::kUpdate:
          if (h.UpdateFunc) h.UpdateFunc(n.old_obj, n.obj);
          break;
        case Notification::kDelete:
          if (h.DeleteFunc) h.DeleteFunc(n.obj);
          break;
        case Notification::kSynced:
          break;
      }
    }
    if (n.kind == Notification::kSynced) {
      synced = true;
      if (resync > 0ms) next_resync = Steady::now() + resync;
    }
  }
}

// Queues every cached object as an update of itself, behind what is already queued.
void SharedInformer::Impl::DeliverResync() {
  std::shared_lock store_lock(store_mu);
  {
    std::lock_guard lock(queue_mu);
    for (const auto& [key, obj] : store) {
      queue.push_back(Notification{Notification::kUpdate, obj, obj});
    }
  }
  queue_cv.notify_one();
}

std::shared_ptr<SharedInformer> NewNodeInformer(std::shared_ptr<Client> client,
                                                std::chrono::milliseconds resync_period,
                                                log::Logger logger, std::shared_ptr<Env>,
                                                InformerOptions options) {
  return std::make_shared<SharedInformer>(std::move(client), "/api/v1/nodes", DecodeNode,
                                          resync_period, std::move(logger), options);
}

std::shared_ptr<SharedInformer> NewSecretInformer(std::shared_ptr<Client> client,
                                                  const std::string& namespace_name,
                                                  std::chrono::milliseconds resync_period,
                                                  log::Logger logger, std::shared_ptr<Env>,
                                                  InformerOptions options) {
  return std::make_shared<SharedInformer>(
      std::move(client), "/api/v1/namespaces/" + EscapePathSegment(namespace_name) + "/secrets",
      DecodeSecret, resync_period, std::move(logger), options);
}

}  // namespace norvane::kube
