#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "common/state.h"
#include "env/env.h"
#include "handler/node_state_handler.h"
#include "kube/client.h"
#include "kube/objects.h"
#include "log/logger.h"
#include "manifests/repository.h"
#include "nodes/taints.h"

namespace norvane::handler {

using nodes::calculateTaintsDiff;

// "[{dedicated gpu NoSchedule} {k  NoExecute}]".
std::string FormatTaints(const std::vector<Taint>& taints);

// Makes each node's taint list its service taints plus its node group's taints.
class PersistentNodeTaintsHandler : public NodeStateHandler<NodegroupTaintsState> {
 public:
  PersistentNodeTaintsHandler(::norvane::log::Logger log, std::shared_ptr<kube::Client> cs,
                              std::chrono::seconds stateUpdateInterval, std::int64_t patch_attempts,
                              std::shared_ptr<manifests::Repository> manifestsRepo,
                              nodes::ServiceTaintKeys serviceTaintKeys, std::shared_ptr<Env> env,
                              HandlerMetrics metrics = {}, Observers observers = {},
                              std::shared_ptr<OwnWrites> own_writes = nullptr)
      : NodeStateHandler(std::move(log), std::move(cs), stateUpdateInterval, patch_attempts,
                         std::move(manifestsRepo), std::move(env), metrics, std::move(observers),
                         std::move(own_writes)),
        serviceTaintKeys(std::move(serviceTaintKeys)) {}

  void ObjectCreated(const kube::ObjectPtr& obj) override;
  void ObjectUpdated(const kube::ObjectPtr& objOld, const kube::ObjectPtr& objNew) override;

 private:
  // The taint list a sent document replaced, and the one it wrote.
  struct Written {
    std::vector<Taint> from;
    std::vector<Taint> to;
  };

  void persistTaints(const kube::Node& node);
  // Sends the node's new list, computed from `node` and `desired`, as a JSON Patch that
  // first tests the node's taints for the list it was computed from; the rest of the node
  // may have changed meanwhile. The cached copy may be out of date: when the test fails (or a
  // conflict comes back) the node is read again and the list computed from it sent within the
  // same attempts, so service taints the cache has not seen yet are kept. `written` ends as the
  // lists of the last document sent.
  Status patchNodeTaints(const kube::Node& node, const std::vector<Taint>& taints,
                         const std::vector<Taint>& desired, Written& written);

  const nodes::ServiceTaintKeys serviceTaintKeys;
};

std::shared_ptr<PersistentNodeTaintsHandler> NewPersistentNodeTaintsHandler(
    ::norvane::log::Logger log, std::shared_ptr<kube::Client> cs,
    std::chrono::seconds stateUpdateInterval, std::int64_t patchTaintsAttempts,
    std::shared_ptr<manifests::Repository> manifestsRepo, nodes::ServiceTaintKeys serviceTaintKeys,
    std::shared_ptr<Env> env, HandlerMetrics metrics = {}, Observers observers = {},
    std::shared_ptr<OwnWrites> own_writes = nullptr);

}  // namespace norvane::handler
