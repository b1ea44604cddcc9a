#pragma once

#include <memory>
#include <string>

#include "env/env.h"
#include "kube/client.h"
#include "kv/kv.h"
#include "manifests/repository.h"
#include "nodes/service_keys.h"

namespace norvane::manifests {

// The desired state in a key-value store, one one-group document per key under
// "norvane/<cluster id>/labels" and "norvane/<cluster id>/taints". The prefixes are plain text
// prefixes without a trailing "/"; a group is named by the key's text after its last "/".
// Nothing stored is an empty state.
class KeyValueRepository : public Repository {
 public:
  KeyValueRepository(std::shared_ptr<kv::KeyValueRepository> kv, std::shared_ptr<kube::Client> k8s,
                     std::string clusterID, nodes::ServiceTaintKeys serviceTaintKeys,
                     std::shared_ptr<Env> env);

  Status ApplyLabels(const std::string& node_name,
                     const std::map<std::string, std::string>& labels) override;
  Status ApplyTaints(const std::string& node_name, const std::vector<Taint>& taints) override;
  Result<LabelsState> GetLabels() override;
  Result<TaintsState> GetTaints() override;

 private:
  const std::shared_ptr<kv::KeyValueRepository> kv_;
  const std::shared_ptr<kube::Client> k8s_;
  const std::string cluster_id_;
  const nodes::ServiceTaintKeys service_taint_keys_;
  const std::shared_ptr<Env> env_;
};

}  // namespace norvane::manifests
