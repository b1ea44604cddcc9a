#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "common/state.h"
#include "handler/node_state_handler.h"
#include "kube/client.h"
#include "kube/objects.h"
#include "log/logger.h"
#include "manifests/repository.h"

namespace norvane::handler {

// The identity of a taint: its value is not part of it.
struct keyEffect {
  std::string Key;
  std::string Effect;
  bool operator==(const keyEffect&) const = default;
};

struct keyEffectHash {
  std::size_t operator()(const keyEffect& ke) const;
};

// Taint keys that Kubernetes and the cloud provider manage: carried over from the node as
// they are, never taken from the desired state.
extern const std::unordered_set<std::string_view> serviceTaintKeys;

// The node's new taint list: its service taints in the node's order, then the wanted
// (non-service) desired taints in the desired order. A later taint with the key and effect
// of an earlier one gives its value to the earlier one's place, so an unchanged desired
// state always yields the same list.
std::vector<Taint> calculateTaintsDiff(const std::vector<Taint>& current,
                                       const std::vector<Taint>& desired);

// "[{dedicated gpu NoSchedule} {k  NoExecute}]".
std::string formatTaints(const std::vector<Taint>& taints);

// {"spec":{"taints":[{"key":..,"value":..,"effect":..}]}}; fails on text that is not UTF-8.
// With a resource version, {"metadata":{"resourceVersion":..},"spec":..}: the API server then
// applies it only to that version of the node and answers a newer one with a conflict.
Result<std::string> taintsPatch(const std::vector<Taint>& taints,
                                const std::string& resourceVersion = "");

// Makes each node's taint list its service taints plus its node group's taints.
class PersistentNodeTaintsHandler : public NodeStateHandler<NodegroupTaintsState> {
 public:
  using NodeStateHandler::NodeStateHandler;

  void ObjectCreated(const kube::ObjectPtr& obj) override;
  void ObjectUpdated(const kube::ObjectPtr& objOld, const kube::ObjectPtr& objNew) override;

 private:
  void persistTaints(const kube::Node& node);
  // Sends the node's new list, computed from `node` and `desired`, as a patch of the node's
  // version. The list was computed from a cached copy, which may be out of date: a conflict
  // reads the node again and sends the list computed from it, so service taints the cache
  // has not seen yet are kept.
  Status patchNodeTaints(const kube::Node& node, const std::vector<Taint>& taints,
                         const std::vector<Taint>& desired);
};

std::shared_ptr<PersistentNodeTaintsHandler> NewPersistentNodeTaintsHandler(
    ::norvane::log::Logger log, std::shared_ptr<kube::Client> cs,
    std::chrono::seconds stateUpdateInterval, std::int64_t patchTaintsAttempts,
    std::shared_ptr<manifests::Repository> manifestsRepo, Clock clock = SystemClock());

}  // namespace norvane::handler
