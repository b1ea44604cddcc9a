#include "manifests/repository.h"

namespace norvane::manifests {

const std::vector<std::string>& AvailableRepositories() {
  static const std::vector<std::string> names = {"configMap", "kv"};
  return names;
}

}  // namespace norvane::manifests
