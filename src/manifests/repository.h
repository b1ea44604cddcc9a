#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "common/state.h"

namespace norvane::manifests {

// A desired-state store. Implementations hold only what is fixed at construction, so every
// operation may be called from several threads at once. Reads return fresh maps.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual Status ApplyLabels(const std::string& node_name,
                             const std::map<std::string, std::string>& labels) = 0;
  virtual Status ApplyTaints(const std::string& node_name, const std::vector<Taint>& taints) = 0;
  virtual Result<LabelsState> GetLabels() = 0;
  virtual Result<TaintsState> GetTaints() = 0;
};

}  // namespace norvane::manifests
