#pragma once

#include <memory>
#include <string>

#include "kube/client.h"
#include "manifests/repository.h"

namespace norvane::manifests {

// The desired state in the ConfigMaps kube-system/norvane-labels and kube-system/norvane-taints,
// each holding a group-map document under the data key "config". Reads only; a missing
// ConfigMap is an error.
class ConfigMapRepository : public Repository {
 public:
  explicit ConfigMapRepository(std::shared_ptr<kube::Client> k8s);

  Status ApplyLabels(const std::string& node_name,
                     const std::map<std::string, std::string>& labels) override;
  Status ApplyTaints(const std::string& node_name, const std::vector<Taint>& taints) override;
  Result<LabelsState> GetLabels() override;
  Result<TaintsState> GetTaints() override;

 private:
  // The text under "config" of the named ConfigMap in kube-system; empty when absent.
  Result<std::string> getConfigMap(const std::string& name);

  const std::shared_ptr<kube::Client> k8s_;
};

}  // namespace norvane::manifests
