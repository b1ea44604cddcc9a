/*
 * Declares the handler that reacts to node events by patching labels. Both events lead to
 * persistLabels, which works on the desired state held through NodeStateHandler and leaves the
 * write to patchNodeLabels.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/result.h"
#include "common/state.h"
#include "env/env.h"
#include "handler/node_state_handler.h"
#include "kube/client.h"
#include "kube/objects.h"
#include "log/logger.h"
#include "manifests/repository.h"
#include "nodes/labels.h"

namespace norvane::handler {

using nodes::calculateLabelsDiff;
using nodes::LabelMap;

// "map[a:1 b:null]": keys in ascending order.
std::string FormatLabels(const LabelMap& labels);

// Puts back on each node the labels that its node group wants, leaving others alone.
class PersistentNodeLabelsHandler : public NodeStateHandler<NodegroupLabelsState> {
 public:
  using NodeStateHandler::NodeStateHandler;

  void ObjectCreated(const kube::ObjectPtr& obj) override;
  // Only objOld is read; objNew may be null.
  void ObjectUpdated(const kube::ObjectPtr& objOld, const kube::ObjectPtr& objNew) override;

 private:
  // Ends early, without a patch, when the desired state cannot be read or nothing differs.
  void persistLabels(const kube::ObjectMeta& node);
  Status patchNodeLabels(const std::string& node_name, const LabelMap& labels);
};

// The last three arguments can be left out, which gives a handler with default metrics, no
// observers and no record of own writes.
std::shared_ptr<PersistentNodeLabelsHandler> NewPersistentNodeLabelsHandler(
    ::norvane::log::Logger log, std::shared_ptr<kube::Client> cs,
    std::chrono::seconds stateUpdateInterval, std::int64_t patchLabelsAttempts,
    std::shared_ptr<manifests::Repository> manifestsRepo, std::shared_ptr<Env> env,
    HandlerMetrics metrics = {}, Observers observers = {},
    std::shared_ptr<OwnWrites> own_writes = nullptr);

}  // namespace norvane::handler
