/*
 * Brings a node's labels in line with its group's desired state. Created and updated nodes both go
 * through persistLabels, which refreshes the desired state, finds the node's group, computes the
 * difference and sends it as a merge patch. The observers hear of a change only after the patch
 * has succeeded.
 */
#include "handler/persistent_labels.h"

#include <utility>

#include "handler/change_summary.h"
#include "handler/debug_text.h"
#include "handler/helpers/meta.h"
#include "handler/node_patch.h"
#include "nodes/json.h"

namespace norvane::handler {

std::string FormatLabels(const LabelMap& labels) {
  std::string text = "map[";
  bool first = true;
  for (const auto& [key, value] : labels) {
    if (!first) text += ' ';
    first = false;
    text += key;
    text += ':';
    text += value;
  }
  text += ']';
  return text;
}

std::shared_ptr<PersistentNodeLabelsHandler> NewPersistentNodeLabelsHandler(
    ::norvane::log::Logger log, std::shared_ptr<kube::Client> cs,
    std::chrono::seconds stateUpdateInterval, std::int64_t patch_attempts,
    std::shared_ptr<manifests::Repository> manifestsRepo, std::shared_ptr<Env> env,
    HandlerMetrics metrics, Observers observers, std::shared_ptr<OwnWrites> own_writes) {
  return std::make_shared<PersistentNodeLabelsHandler>(
      std::move(log), std::move(cs), stateUpdateInterval, patch_attempts, std::move(manifestsRepo),
      std::move(env), metrics, std::move(observers), std::move(own_writes));
}

void PersistentNodeLabelsHandler::ObjectCreated(const kube::ObjectPtr& obj) {
  log.Debug("started setting labels on created node");
  // The cast gives null for a null pointer and for an object of another kind, so both are passed
  // over.
  if (dynamic_cast<const kube::Node*>(obj.get()) != nullptr) {
    persistLabels(helpers::GetObjectMetaData(obj));
  }
  log.Debug("finished setting labels on created node");
}

void PersistentNodeLabelsHandler::ObjectUpdated(const kube::ObjectPtr& objOld,
                                                const kube::ObjectPtr&) {
  if (dynamic_cast<const kube::Node*>(objOld.get()) != nullptr) {
    persistLabels(helpers::GetObjectMetaData(objOld));
  }
}

void PersistentNodeLabelsHandler::persistLabels(const kube::ObjectMeta& node) {
  log.Info("get node to check state", "hostname", node.Name);

  // The text serves the log only: labels that cannot be rendered are reported and the pass goes
  // on.
  const std::string current = DebugText(log, node.Labels, &nodes::LabelsJson,
                                        &nodes::CheckLabelsJson, "failed to marshal labels map");
  log.Debug("current node labels", "labels", current);

  if (Status updated = tryUpdateDesiredState(&manifests::Repository::GetLabels,
                                             "failed to get norvane labels from storage");
      !updated) {
    log.Error("failed to update labels desired state", updated.error());
    return;
  }

  std::string group_name;
  std::shared_ptr<const NodegroupLabelsState> group = GroupOf(node.Name, &group_name);
  // A node in no group gets an empty map and so counts as skipped, like one whose labels already
  // match.
  LabelMap to_set = group ? calculateLabelsDiff(node.Labels, group->Labels) : LabelMap{};
  if (to_set.empty()) {
    Count(metrics_.skipped);
    log.Info("no labels to update", "node", node.Name);
    return;
  }

  log.Info("labels from cache to be set", "node", node.Name, "labels", FormatLabels(to_set));
  if (Status patched = patchNodeLabels(node.Name, to_set); !patched) {
    // A refusal because this instance is not the leader ends the pass without an error line; other
    // failures are logged.
    if (!kube::IsNotLeader(patched.error())) {
      log.Error("failed to patch node labels", "node", node.Name, patched.error());
    }
    return;
  }
  // The summary is built against the labels from before the patch. The diff can hold a removal of
  // a label the node never had, and such a patch is not told as a change.
  Changed(node.Name, group_name, LabelsChangeSummary(node.Labels, to_set));
}

// In a merge patch a null deletes its key and keys left out stay as they are, so sending the
// difference alone leaves other labels untouched. The answer is remembered only when the write
// succeeded.
Status PersistentNodeLabelsHandler::patchNodeLabels(const std::string& node_name,
                                                    const LabelMap& labels) {
  Result<std::string> written = PatchNodeWithRetries(
      *cs, node_name, kube::PatchType::kMerge, nodes::PrepareLabels(labels), patch_attempts_, *env_,
      log, "failed to patch node labels", nullptr, metrics_);
  if (!written) return written.error();
  RememberWritten(written);
  return OkStatus();
}

}  // namespace norvane::handler
