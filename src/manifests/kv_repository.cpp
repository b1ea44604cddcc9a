#include "manifests/kv_repository.h"

#include <fmt/format.h>

#include "common/documents.h"
#include "manifests/node_apply.h"

namespace norvane::manifests {
namespace {

// The node group a key names: its text after the last "/", the whole key without one.
std::string GroupName(const std::string& key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

// Lists every key of one kind and decodes each value as one group's record; one bad value
// fails the whole read, with an error that names its key.
template <typename Record, typename Decode>
Result<std::map<std::string, Record>> ListGroups(kv::KeyValueRepository& kv,
                                                 const std::string& clusterID, const char* kind,
                                                 Decode decode) {
  Result<std::map<std::string, std::string>> listed =
      kv.List(fmt::format("norvane/{}/{}", clusterID, kind));
  if (!listed.ok()) {
    return Error::Wrap(fmt::format("cannot get {} from KV", kind), listed.error());
  }
  std::map<std::string, Record> groups;
  for (const auto& [key, value] : *listed) {
    Result<Record> record = decode(value);
    if (!record.ok()) {
      // The reader's line and column are no help without the key among many groups.
      return Error::Wrap(fmt::format("cannot unmarshal stored {}", kind), record.error(),
                         fmt::format(" (key {:?})", key));
    }
    groups.insert_or_assign(GroupName(key), std::move(*record));
  }
  return groups;
}

}  // namespace

KeyValueRepository::KeyValueRepository(std::shared_ptr<kv::KeyValueRepository> kv,
                                       std::shared_ptr<kube::Client> k8s, std::string clusterID,
                                       nodes::ServiceTaintKeys serviceTaintKeys,
                                       std::shared_ptr<Env> env)
    : kv_(std::move(kv)),
      k8s_(std::move(k8s)),
      cluster_id_(std::move(clusterID)),
      service_taint_keys_(std::move(serviceTaintKeys)),
      env_(std::move(env)) {}

Result<LabelsState> KeyValueRepository::GetLabels() {
  return ListGroups<NodegroupLabelsState>(*kv_, cluster_id_, "labels", DecodeNodegroupLabelsState);
}

Result<TaintsState> KeyValueRepository::GetTaints() {
  return ListGroups<NodegroupTaintsState>(*kv_, cluster_id_, "taints", DecodeNodegroupTaintsState);
}

Status KeyValueRepository::ApplyLabels(const std::string& node_name,
                                       const std::map<std::string, std::string>& labels) {
  return PatchNodeLabels(*k8s_, node_name, labels);
}

Status KeyValueRepository::ApplyTaints(const std::string& node_name,
                                       const std::vector<Taint>& taints) {
  return ReplaceNodeTaints(
      *k8s_, node_name, taints, service_taint_keys_, env_->WallNow(),
      {.get = "cannot get node via kube api", .prepare = "", .update = "node update failed"});
}

}  // namespace norvane::manifests
