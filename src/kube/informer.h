#pragma once

// A shared informer in the manner of client-go: list (paginated), then watch from the
// list's resourceVersion with bookmarks; re-watch when a watch ends, relist on 410 Gone,
// back off on errors (800 ms doubling to 30 s, jittered); resync delivers every cached
// object as an update; callbacks run in order on one delivery thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop_signal.h"
#include "kube/client.h"
#include "kube/objects.h"
#include "log/logger.h"

namespace simdjson::dom {
class element;
}

namespace norvane::kube {

// Turns one JSON object of the list or of a watch event into the cached form.
using ObjectDecoder = std::function<Result<ObjectPtr>(const simdjson::dom::element&)>;

Result<ObjectPtr> DecodeNode(const simdjson::dom::element& json);
Result<ObjectPtr> DecodeSecret(const simdjson::dom::element& json);

// "namespace/name", or "name" for a cluster-scoped object; nullopt when it has no name.
std::optional<std::string> MetaNamespaceKeyFunc(const ObjectPtr& obj);

struct ResourceEventHandlerFuncs {
  std::function<void(const ObjectPtr&)> AddFunc;
  std::function<void(const ObjectPtr& old_obj, const ObjectPtr& new_obj)> UpdateFunc;
  std::function<void(const ObjectPtr&)> DeleteFunc;
};

class SharedInformer {
 public:
  // `resource_path` is the collection path, e.g. "/api/v1/nodes" or
  // "/api/v1/namespaces/kube-system/secrets".
  SharedInformer(std::shared_ptr<Client> client, std::string resource_path, ObjectDecoder decode,
                 std::chrono::milliseconds resync_period, log::Logger logger);
  ~SharedInformer();

  // Register before Run.
  void AddEventHandler(ResourceEventHandlerFuncs handler);

  // Runs until `stop` closes (starts its own reflector and delivery threads).
  void Run(const StopSignal& stop);

  // True once the first list has been delivered.
  bool HasSynced() const;

  // Store look-up by key; nullptr when no object has the key.
  Result<ObjectPtr> GetByKey(const std::string& key) const;
  std::vector<ObjectPtr> List() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvane::kube
