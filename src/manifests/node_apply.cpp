#include "manifests/node_apply.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "nodes/json.h"
#include "nodes/labels.h"
#include "nodes/taints.h"

namespace norvane::manifests {
namespace {

// Keeps the members in the order the API server sent them.
using Json = nlohmann::ordered_json;

Error WrapIn(const std::string& context, const Error& cause) {
  return context.empty() ? cause : Error::Wrap(context, cause);
}

bool IsServiceTaint(const Json& taint, const nodes::ServiceTaintKeys& serviceTaintKeys) {
  if (!taint.is_object()) return false;
  const auto key = taint.find("key");
  return key != taint.end() && key->is_string() &&
         serviceTaintKeys.contains(key->get_ref<const std::string&>());
}

// The node's service taints as they are, in its order, then the prepared taints in the API's
// form: value and timeAdded only when set. Built on the node's own document (not as text, as
// the taints handler's patch is), so that the update keeps every other field as read.
Json TaintsJSON(Json current, const nodes::ServiceTaintKeys& serviceTaintKeys,
                const std::vector<kube::NodeTaint>& taints) {
  Json list = Json::array();
  if (current.is_array()) {
    for (Json& taint : current) {
      if (IsServiceTaint(taint, serviceTaintKeys)) list.push_back(std::move(taint));
    }
  }
  for (const kube::NodeTaint& taint : taints) {
    Json item = {{"key", taint.Key}};
    if (!taint.Value.empty()) item["value"] = taint.Value;
    item["effect"] = taint.Effect;
    if (!taint.TimeAdded.empty()) item["timeAdded"] = taint.TimeAdded;
    list.push_back(std::move(item));
  }
  return list;
}

Result<Json> ParseObject(const std::string& text) {
  try {
    Json object = Json::parse(text);
    if (!object.is_object()) return Error("node is not a JSON object");
    return object;
  } catch (const Json::exception& e) {
    return Error(std::string("cannot decode node: ") + e.what());
  }
}

}  // namespace

Status PatchNodeLabels(kube::Client& k8s, std::string_view node_name,
                       const std::map<std::string, std::string>& labels) {
  Status patched = k8s.PatchNode(node_name, kube::PatchType::kMerge,
                                 nodes::PrepareLabels(nodes::calculateLabelsDiff({}, labels)));
  if (!patched.ok()) return Error::Wrap("failed to patch node labels", patched.error());
  return OkStatus();
}

Status ReplaceNodeTaints(kube::Client& k8s, std::string_view node_name,
                         const std::vector<Taint>& taints,
                         const nodes::ServiceTaintKeys& serviceTaintKeys,
                         std::chrono::system_clock::time_point now,
                         const ReplaceTaintsContexts& contexts) {
  Result<std::string> text = k8s.GetNode(node_name);
  if (!text.ok()) return WrapIn(contexts.get, text.error());
  Result<Json> node = ParseObject(*text);
  if (!node.ok()) return WrapIn(contexts.get, node.error());

  Result<std::vector<kube::NodeTaint>> prepared =
      nodes::PrepareTaints(nodes::calculateTaintsDiff({}, taints, serviceTaintKeys), now);
  if (!prepared.ok()) return WrapIn(contexts.prepare, prepared.error());

  Json& spec = (*node)["spec"];
  if (!spec.is_object()) spec = Json::object();
  spec["taints"] = TaintsJSON(std::move(spec["taints"]), serviceTaintKeys, *prepared);
  const std::string body = node->dump(-1, ' ', false, Json::error_handler_t::replace);

  Status updated = k8s.UpdateNode(node_name, body);
  if (!updated.ok()) return WrapIn(contexts.update, updated.error());
  return OkStatus();
}

}  // namespace norvane::manifests
