#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "env/env.h"
#include "kube/client.h"
#include "manifests/last_decoded.h"
#include "manifests/repository.h"
#include "nodes/service_keys.h"

namespace norvane::manifests {

// A ConfigMap read without the data key "config": the read is an empty desired state, which
// strips every group taint, so the caller is told what the ConfigMap holds instead.
struct MissingDocument {
  std::string ConfigMap;          // "kube-system/norvane-taints"
  std::string ResourceVersion;    // of the ConfigMap as read
  std::vector<std::string> Keys;  // the data keys it has, in name order
};

// The desired state in the ConfigMaps kube-system/norvane-labels and kube-system/norvane-taints,
// each holding a group-map document under the data key "config". Reads only; a missing
// ConfigMap is an error. `on_missing_document`, when given, is called on every read of a
// ConfigMap without "config", from the reading thread.
class ConfigMapRepository : public Repository {
 public:
  ConfigMapRepository(std::shared_ptr<kube::Client> k8s, nodes::ServiceTaintKeys serviceTaintKeys,
                      std::shared_ptr<Env> env,
                      std::function<void(const MissingDocument&)> on_missing_document = nullptr);

  Status ApplyLabels(const std::string& node_name,
                     const std::map<std::string, std::string>& labels) override;
  Status ApplyTaints(const std::string& node_name, const std::vector<Taint>& taints) override;
  Result<LabelsState> GetLabels() override;
  Result<TaintsState> GetTaints() override;

 private:
  // The text under "config" of the named ConfigMap in kube-system; empty when absent.
  Result<std::string> getConfigMap(const std::string& name);

  const std::shared_ptr<kube::Client> k8s_;
  const nodes::ServiceTaintKeys service_taint_keys_;
  const std::shared_ptr<Env> env_;
  const std::function<void(const MissingDocument&)> on_missing_document_;
  LastDecoded<LabelsState> last_labels_;
  LastDecoded<TaintsState> last_taints_;
};

}  // namespace norvane::manifests
