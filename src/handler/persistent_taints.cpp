#include "handler/persistent_taints.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "handler/node_patch.h"
#include "kube/informer.h"
#include "kube/parse.h"

namespace norvane::handler {

namespace {

// The node's taints as the API writes them; null for a node without taints.
Result<std::string> renderNodeTaints(const std::vector<kube::NodeTaint>& taints) {
  if (taints.empty()) return std::string("null");
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const kube::NodeTaint& taint : taints) {
    nlohmann::ordered_json item;
    item["key"] = taint.Key;
    if (!taint.Value.empty()) item["value"] = taint.Value;
    item["effect"] = taint.Effect;
    if (!taint.TimeAdded.empty()) item["timeAdded"] = taint.TimeAdded;
    list.push_back(std::move(item));
  }
  try {
    return list.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

std::vector<Taint> currentTaints(const kube::Node& node) {
  std::vector<Taint> taints;
  taints.reserve(node.Taints.size());
  for (const kube::NodeTaint& taint : node.Taints) {
    taints.push_back(Taint{taint.Key, taint.Value, taint.Effect});
  }
  return taints;
}

// Throws on text that is not UTF-8.
void appendJsonString(std::string& out, const std::string& text) {
  out += nlohmann::json(text).dump();
}

}  // namespace

std::string formatTaints(const std::vector<Taint>& taints) {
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

Result<std::string> taintsPatch(const std::vector<Taint>& taints,
                                const std::string& resourceVersion) {
  std::string patch = "{";
  try {
    if (!resourceVersion.empty()) {
      patch += R"("metadata":{"resourceVersion":)";
      appendJsonString(patch, resourceVersion);
      patch += "},";
    }
    patch += R"("spec":{"taints":[)";
    for (const Taint& taint : taints) {
      if (&taint != &taints.front()) patch += ',';
      patch += R"({"key":)";
      appendJsonString(patch, taint.Key);
      patch += R"(,"value":)";
      appendJsonString(patch, taint.Value);
      patch += R"(,"effect":)";
      appendJsonString(patch, taint.Effect);
      patch += '}';
    }
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  patch += "]}}";
  return patch;
}

std::shared_ptr<PersistentNodeTaintsHandler> NewPersistentNodeTaintsHandler(
    ::norvane::log::Logger log, std::shared_ptr<kube::Client> cs,
    std::chrono::seconds stateUpdateInterval, std::int64_t patchAttempts,
    std::shared_ptr<manifests::Repository> manifestsRepo, nodes::ServiceTaintKeys serviceTaintKeys,
    Clock clock) {
  return std::make_shared<PersistentNodeTaintsHandler>(
      std::move(log), std::move(cs), stateUpdateInterval, patchAttempts, std::move(manifestsRepo),
      std::move(serviceTaintKeys), std::move(clock));
}

void PersistentNodeTaintsHandler::ObjectCreated(const kube::ObjectPtr& obj) {
  log.Debug("started setting taints on created node");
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

  std::string current;
  if (Result<std::string> rendered = renderNodeTaints(node.Taints); rendered) {
    current = std::move(rendered).value();
  } else {
    log.Info("failed to marshal taints map", rendered.error());
  }
  log.Debug("current node taints", "taints", current);

  if (Status updated =
          tryUpdateDesiredState(&manifests::Repository::GetTaints, "failed to get norvane taints");
      !updated) {
    log.Error("failed to update taints desired state", updated.error());
    return;
  }

  std::shared_ptr<const NodegroupTaintsState> group = groupOf(name);
  static const std::vector<Taint> kNoTaints;
  const std::vector<Taint>& desired = group ? group->Taints : kNoTaints;
  std::vector<Taint> taints = calculateTaintsDiff(currentTaints(node), desired, serviceTaintKeys);

  log.Info("taints to be added", "node", name, "taints", formatTaints(taints));
  if (Status patched = patchNodeTaints(node, taints, desired); !patched) {
    log.Error("failed to patch node taints", "node", name, patched.error());
    return;
  }
  log.Info("node has been tainted", "node", name);
}

Status PersistentNodeTaintsHandler::patchNodeTaints(const kube::Node& node,
                                                    const std::vector<Taint>& taints,
                                                    const std::vector<Taint>& desired) {
  const std::string& nodeName = node.Metadata.Name;
  Result<std::string> patch = taintsPatch(taints, node.Metadata.ResourceVersion);
  if (!patch) {
    log.Error("failed to marshall a slice of taints", patch.error());
    return patch.error();
  }
  auto reread = [&]() -> Result<std::string> {
    Result<std::string> body = cs->GetNode(nodeName);
    if (!body) return body.error();
    Result<std::shared_ptr<const kube::Node>> fresh = kube::ParseNode(*body);
    if (!fresh) return fresh.error();
    return taintsPatch(calculateTaintsDiff(currentTaints(**fresh), desired, serviceTaintKeys),
                       (*fresh)->Metadata.ResourceVersion);
  };
  return patchNodeWithRetries(*cs, nodeName, kube::PatchType::kStrategicMerge,
                              std::move(patch).value(), patchAttempts, clock, log,
                              "failed to patch node taints", reread);
}

}  // namespace norvane::handler
