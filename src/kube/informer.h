#pragma once

// A shared informer in the manner of client-go: list (paginated), then watch from the
// list's resourceVersion with bookmarks; re-watch when a watch ends, relist on 410 Gone,
// back off on errors (800 ms doubling to 30 s, jittered); resync delivers every cached
// object as an update; callbacks run in order on one delivery thread. A watch that stays
// silent (no event, no bookmark) for much longer than the server's bookmark interval, while
// the server answers no check either, is taken for dead and made again. Its waits, periods and
// random choices come from the Env it is made with.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop_signal.h"
#include "env/env.h"
#include "kube/client.h"
#include "kube/objects.h"
#include "kube/store.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace norvane::kube {

// "namespace/name", or "name" for a cluster-scoped object; nullopt when it has no name.
std::optional<std::string> MetaNamespaceKeyFunc(const ObjectPtr& obj);

struct ResourceEventHandlerFuncs {
  std::function<void(const ObjectPtr&)> AddFunc;
  std::function<void(const ObjectPtr& old_obj, const ObjectPtr& new_obj)> UpdateFunc;
  std::function<void(const ObjectPtr&)> DeleteFunc;
  // After the last object of the first list (true) or of a resync (false) was delivered.
  std::function<void(bool first_list)> AllDeliveredFunc;
};

// Timings of the list-and-watch loop; the defaults are client-go's.
struct InformerOptions {
  // Back-off after a failed list or watch: doubles from `initial_backoff` up to
  // `max_backoff` (`max_unanswered_backoff` while the server does not answer at all), each
  // wait jittered up to twice its length; starts again from `initial_backoff` when the last
  // back-off began more than `backoff_reset` ago.
  std::chrono::milliseconds initial_backoff{800};
  std::chrono::milliseconds max_backoff{30'000};
  std::chrono::milliseconds max_unanswered_backoff{2'000};
  std::chrono::milliseconds backoff_reset{120'000};
  // A watch without an event or a bookmark for this long is taken for dead, given up and
  // made again, unless the server answers a check. The API server sends a bookmark about once
  // a minute, but only once it has seen a change of the resource since it started, so a
  // resource that nobody changes has a silent watch. The check, a list of one object of the
  // resource, goes `request_timeout` before the limit (at half the limit at the earliest): an
  // answer of any kind means the resource is only quiet, and the watch is kept; no answer
  // within the client's time limit means the watch is dead, found at the limit as without a
  // check. So a quiet resource costs one small list per silence.
  std::chrono::milliseconds watch_silence_limit{150'000};
  // The client's time limit of a request (every request but a watch).
  std::chrono::milliseconds request_timeout{30'000};
  // Each watch asks the server to end it after a random time in [min, 2 x min).
  std::chrono::seconds min_watch_timeout{300};
  // Objects per list page. Smaller than client-go's 500: a page of 500 Nodes is ~5 MB of
  // JSON whose parse needs ~15 MB more at the peak; 100 keeps the peak near the cache's own
  // size and lists no slower.
  int page_size = 100;
  // Counted when given: watches made again after one ended or failed, and lists made again
  // because the watch's resourceVersion had expired (410 Gone).
  metrics::Counter* watch_restarts = nullptr;
  metrics::Counter* relists = nullptr;
};

class SharedInformer {
 public:
  // A reflector, a store and a processor put together; made by NewNodeInformer and
  // NewSecretInformer.
  struct Impl;
  explicit SharedInformer(std::shared_ptr<Impl> impl);
  ~SharedInformer();

  // Register before Run.
  void AddEventHandler(ResourceEventHandlerFuncs handler);

  // Runs until `stop` closes (starts its own reflector and delivery threads) and returns
  // soon after: a list request still in flight then is left to finish on its own.
  void Run(const StopSignal& stop);

  // True once the first list has been delivered.
  bool HasSynced() const;

  // Store look-up by key; nullptr when no object has the key.
  Result<ObjectPtr> GetByKey(const std::string& key) const;
  std::vector<ObjectPtr> List() const;

  // The cache, through the read interface a controller takes.
  std::shared_ptr<const StoreReader> GetStore() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// An informer of every Node, caching what the node handlers read. A zero `resync_period`
// never resyncs.
std::shared_ptr<SharedInformer> NewNodeInformer(std::shared_ptr<Client> client,
                                                std::chrono::milliseconds resync_period,
                                                log::Logger logger, std::shared_ptr<Env> env,
                                                InformerOptions options = {});
// An informer of the Secrets of one namespace, caching their metadata and data.
std::shared_ptr<SharedInformer> NewSecretInformer(std::shared_ptr<Client> client,
                                                  const std::string& namespace_name,
                                                  std::chrono::milliseconds resync_period,
                                                  log::Logger logger, std::shared_ptr<Env> env,
                                                  InformerOptions options = {});

}  // namespace norvane::kube
