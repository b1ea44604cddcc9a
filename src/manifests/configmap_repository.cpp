/*
 * Reads the desired labels and taints from two ConfigMaps and applies given ones to nodes. A read
 * goes through getConfigMap, which takes the text out of the "config" key, and then ReadDocument,
 * which decodes it with the LastDecoded member kept for that kind. The two steps fail with
 * different prefixes, so a message tells a failed fetch from a bad document. The Apply methods
 * hand over to the shared node functions and do not consult the ConfigMaps.
 */
#include "manifests/configmap_repository.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/documents.h"
#include "manifests/node_apply.h"

namespace norvane::manifests {
namespace {

using nlohmann::literals::operator""_json_pointer;

constexpr char kNamespace[] = "kube-system";
constexpr char kLabelsConfigMap[] = "norvane-labels";
constexpr char kTaintsConfigMap[] = "norvane-taints";
constexpr char kDataKey[] = "config";

// Reads one ConfigMap document and decodes it, wrapping each failure in its own context.
template <typename State, typename Decode>
Result<State> ReadDocument(Result<std::string> text, const char* read_context,
                           const char* decode_context, LastDecoded<State>& last, Decode decode) {
  // A failed fetch returns before `last` is touched, so it keeps what it held from earlier reads.
  if (!text.ok()) return Error::Wrap(read_context, text.error());
  Result<State> state = last.Decode(std::move(text).value(), decode);
  if (!state.ok()) return Error::Wrap(decode_context, state.error());
  return state;
}

}  // namespace

ConfigMapRepository::ConfigMapRepository(
    std::shared_ptr<kube::Client> k8s, nodes::ServiceTaintKeys serviceTaintKeys,
    std::shared_ptr<Env> env, std::function<void(const MissingDocument&)> on_missing_document)
    : k8s_(std::move(k8s)),
      service_taint_keys_(std::move(serviceTaintKeys)),
      env_(std::move(env)),
      on_missing_document_(std::move(on_missing_document)) {}

Result<std::string> ConfigMapRepository::getConfigMap(const std::string& name) {
  Result<std::string> text = k8s_->GetConfigMap(kNamespace, name);
  if (!text.ok()) return text.error();
  try {
    const nlohmann::json config_map = nlohmann::json::parse(*text);
    // The default makes a ConfigMap without "data" behave like one whose data lacks "config".
    const nlohmann::json data = config_map.value("data", nlohmann::json::object());
    const auto document = data.find(kDataKey);
    // An empty "config" returns here as well and is not reported, since the key exists. A value
    // that is not a string throws and ends in the handler below.
    if (document != data.end()) return document->get<std::string>();
    if (on_missing_document_) {
      MissingDocument missing{.ConfigMap = fmt::format("{}/{}", kNamespace, name),
                              .ResourceVersion = config_map.value(
                                  "/metadata/resourceVersion"_json_pointer, std::string()),
                              .Keys = {}};
      // nlohmann::json keeps object members sorted by key, which gives the name order that
      // MissingDocument promises.
      for (const auto& [key, value] : data.items()) missing.Keys.push_back(key);
      on_missing_document_(missing);
    }
    return std::string();
  } catch (const nlohmann::json::exception& e) {
    // Covers text that is not JSON and members of the wrong type. GetTaints then returns "failed
    // to get taints configMap: cannot decode ConfigMap norvane-taints: ..." with the parser's text
    // at the end.
    return Error(fmt::format("cannot decode ConfigMap {}: {}", name, e.what()));
  }
}

Result<LabelsState> ConfigMapRepository::GetLabels() {
  return ReadDocument<LabelsState>(getConfigMap(kLabelsConfigMap), "failed to get labels configMap",
                                   "cannot unmarshal configMap to labelsMap struct", last_labels_,
                                   DecodeLabelsState);
}

Result<TaintsState> ConfigMapRepository::GetTaints() {
  return ReadDocument<TaintsState>(getConfigMap(kTaintsConfigMap), "failed to get taints configMap",
                                   "cannot unmarshal configMap to taintsMap struct", last_taints_,
                                   DecodeTaintsState);
}

Status ConfigMapRepository::ApplyLabels(const std::string& node_name,
                                        const std::map<std::string, std::string>& labels) {
  return PatchNodeLabels(*k8s_, node_name, labels);
}

Status ConfigMapRepository::ApplyTaints(const std::string& node_name,
                                        const std::vector<Taint>& taints) {
  // The clock is read once per call. The three texts give the context for a failed read of the
  // node, a failed preparation of the taints and a failed write.
  return ReplaceNodeTaints(*k8s_, node_name, taints, service_taint_keys_, env_->WallNow(),
                           {.get = fmt::format("failed to get node {}", node_name),
                            .prepare = "prepare taints failed",
                            .update = fmt::format("update taints on node {} failed", node_name)});
}

}  // namespace norvane::manifests
