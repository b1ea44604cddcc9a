/*
 * Computes the taint list a node should have from its own service taints and its group's desired
 * taints, and writes it to the API server as a JSON Patch. Both event methods end in
 * persistTaints, which refreshes the desired state, looks up the node's group, computes the list
 * and hands it to patchNodeTaints. The two share a Written value, so the change reported at the
 * end describes the last document sent, even when a retry had to recompute it.
 */
#include "handler/persistent_taints.h"

#include <utility>

#include "handler/change_summary.h"
#include "handler/debug_text.h"
#include "handler/node_patch.h"
#include "kube/parse.h"
#include "nodes/json.h"

namespace norvane::handler {

namespace {

// Copies key, value and effect only. A service taint that is kept therefore loses its timeAdded in
// the list that is written, while the list the patch tests for is built from node.Taints and still
// has it.
std::vector<Taint> CurrentTaints(const kube::Node& node) {
  std::vector<Taint> taints;
  taints.reserve(node.Taints.size());
  for (const kube::NodeTaint& taint : node.Taints) {
    taints.push_back(Taint{taint.Key, taint.Value, taint.Effect});
  }
  return taints;
}

}  // namespace

std::string FormatTaints(const std::vector<Taint>& taints) {
  std::string text = "[";
  bool first = true;
  for (const Taint& taint : taints) {
    if (!first) text += ' ';
    first = false;
    text += '{';
    text += taint.Key;
    text += ' ';
    text += taint.Value;
    text += ' ';
    text += taint.Effect;
    text += '}';
  }
  text += ']';
  return text;
}

std::shared_ptr<PersistentNodeTaintsHandler> NewPersistentNodeTaintsHandler(
    ::norvane::log::Logger log, std::shared_ptr<kube::Client> cs,
    std::chrono::seconds stateUpdateInterval, std::int64_t patch_attempts,
    std::shared_ptr<manifests::Repository> manifestsRepo, nodes::ServiceTaintKeys serviceTaintKeys,
    std::shared_ptr<Env> env, HandlerMetrics metrics, Observers observers,
    std::shared_ptr<OwnWrites> own_writes) {
  return std::make_shared<PersistentNodeTaintsHandler>(
      std::move(log), std::move(cs), stateUpdateInterval, patch_attempts, std::move(manifestsRepo),
      std::move(serviceTaintKeys), std::move(env), metrics, std::move(observers),
      std::move(own_writes));
}

void PersistentNodeTaintsHandler::ObjectCreated(const kube::ObjectPtr& obj) {
  log.Debug("started setting taints on created node");
  // The cast gives null for another kind of object and for an empty pointer; then nothing happens
  // between the two log lines.
  if (const auto* node = dynamic_cast<const kube::Node*>(obj.get())) persistTaints(*node);
  log.Debug("finished setting taints on created node");
}

void PersistentNodeTaintsHandler::ObjectUpdated(const kube::ObjectPtr& objOld,
                                                const kube::ObjectPtr&) {
  if (const auto* node = dynamic_cast<const kube::Node*>(objOld.get())) persistTaints(*node);
}

void PersistentNodeTaintsHandler::persistTaints(const kube::Node& node) {
  const std::string& name = node.Metadata.Name;
  log.Info("get node to check state", "hostname", name);

  const std::string current =
      DebugText(log, node.Taints, &nodes::NodeTaintsJson, &nodes::CheckNodeTaintsJson,
                "failed to marshal taints map");
  log.Debug("current node taints", "taints", current);

  // A failed refresh ends the pass before any patch is built, so the node is not rewritten from a
  // desired state that could not be loaded.
  if (Status updated =
          tryUpdateDesiredState(&manifests::Repository::GetTaints, "failed to get norvane taints");
      !updated) {
    log.Error("failed to update taints desired state", updated.error());
    return;
  }

  std::string group_name;
  std::shared_ptr<const NodegroupTaintsState> group = GroupOf(name, &group_name);
  static const std::vector<Taint> kNoTaints;
  // Refers into the object that group owns, or to the static empty list. Group must stay alive
  // until patchNodeTaints returns, because a retry reads desired again.
  const std::vector<Taint>& desired = group ? group->Taints : kNoTaints;
  const std::vector<Taint> carried = CurrentTaints(node);
  std::vector<Taint> taints = calculateTaintsDiff(carried, desired, serviceTaintKeys);

  log.Info("taints to be added", "node", name, "taints", FormatTaints(taints));
  Written written{carried, taints};
  if (Status patched = patchNodeTaints(node, taints, desired, written); !patched) {
    // A not-leader error ends the pass without an error line.
    if (!kube::IsNotLeader(patched.error())) {
      log.Error("failed to patch node taints", "node", name, patched.error());
    }
    return;
  }
  log.Info("node has been tainted", "node", name);
  Changed(name, group_name, TaintsChangeSummary(written.from, written.to));
}

Status PersistentNodeTaintsHandler::patchNodeTaints(const kube::Node& node,
                                                    const std::vector<Taint>& taints,
                                                    const std::vector<Taint>& desired,
                                                    Written& written) {
  const std::string& node_name = node.Metadata.Name;
  Result<std::string> patch = nodes::TaintsPatch(node.Taints, taints);
  if (!patch) {
    log.Error("failed to marshall a slice of taints", patch.error());
    return patch.error();
  }
  // The list that the latest document tests for. Comparing it with a freshly read node tells a
  // failed test, where the taints differ, from a document the server refuses, where they are the
  // same.
  kube::TaintList tested = node.Taints;
  auto refresh = [&]() -> Result<Refreshed> {
    Result<std::string> body = cs->GetNode(node_name);
    if (!body) return body.error();
    Result<std::shared_ptr<const kube::Node>> fresh = kube::ParseNode(*body);
    if (!fresh) return fresh.error();
    // Has to be computed before tested is overwritten on the next line, or it would come out false
    // every time.
    const bool changed = !((*fresh)->Taints == tested);
    tested = (*fresh)->Taints;
    written.from = CurrentTaints(**fresh);
    written.to = calculateTaintsDiff(written.from, desired, serviceTaintKeys);
    Result<std::string> next = nodes::TaintsPatch(tested, written.to);
    if (!next) return next.error();
    return Refreshed{std::move(next).value(), changed};
  };
  Result<std::string> stored = PatchNodeWithRetries(
      *cs, node_name, kube::PatchType::kJson, std::move(patch).value(), patch_attempts_, *env_, log,
      "failed to patch node taints", refresh, metrics_);
  if (!stored) return stored.error();
  RememberWritten(stored);
  return OkStatus();
}

}  // namespace norvane::handler
