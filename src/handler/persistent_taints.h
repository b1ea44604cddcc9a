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
#include "handler/node_state_handler.h"
#include "kube/client.h"
#include "kube/objects.h"
#include "log/logger.h"
#include "manifests/repository.h"
#include "nodes/taints.h"

namespace norvane::handler {

using nodes::calculateTaintsDiff;

// "[{dedicated gpu NoSchedule} {k  NoExecute}]".
std::string formatTaints(const std::vector<Taint>& taints);

// {"spec":{"taints":[{"key":..,"value":..,"effect":..}]}}; fails on text that is not UTF-8.
Result<std::string> taintsPatch(const std::vector<Taint>& taints);

// Makes each node's taint list its service taints plus its node group's taints.
class PersistentNodeTaintsHandler : public NodeStateHandler<NodegroupTaintsState> {
 public:
  PersistentNodeTaintsHandler(::norvane::log::Logger log, std::shared_ptr<kube::Client> cs,
                              std::chrono::seconds stateUpdateInterval, std::int64_t patchAttempts,
                              std::shared_ptr<manifests::Repository> manifestsRepo,
                              nodes::ServiceTaintKeys serviceTaintKeys, Clock clock)
      : NodeStateHandler(std::move(log), std::move(cs), stateUpdateInterval, patchAttempts,
                         std::move(manifestsRepo), std::move(clock)),
        serviceTaintKeys(std::move(serviceTaintKeys)) {}

  void ObjectCreated(const kube::ObjectPtr& obj) override;
  void ObjectUpdated(const kube::ObjectPtr& objOld, const kube::ObjectPtr& objNew) override;

 private:
  void persistTaints(const kube::Node& node);
  Status patchNodeTaints(const std::string& nodeName, const std::vector<Taint>& taints);

  const nodes::ServiceTaintKeys serviceTaintKeys;
};

std::shared_ptr<PersistentNodeTaintsHandler> NewPersistentNodeTaintsHandler(
    ::norvane::log::Logger log, std::shared_ptr<kube::Client> cs,
    std::chrono::seconds stateUpdateInterval, std::int64_t patchTaintsAttempts,
    std::shared_ptr<manifests::Repository> manifestsRepo, nodes::ServiceTaintKeys serviceTaintKeys,
    Clock clock = SystemClock());

}  // namespace norvane::handler
