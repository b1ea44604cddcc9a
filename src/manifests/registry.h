#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvane::manifests {

// The desired-state stores the daemon can use.
enum class StorageKind {
  kConfigMap,  // "configMap": two ConfigMaps in "kube-system"
  kKeyValue,   // "kv": Consul keys under the cluster id
};

// Names of the stores, in registration order: "configMap", then "kv".
const std::vector<std::string>& AvailableRepositories();

// The store a name selects, matched exactly with case; any other name, the empty one
// included, fails with "unexpected parameter `manifest_repository`. use one of registered
// storages: configMap,kv".
Result<StorageKind> ParseStorageKind(std::string_view name);

}  // namespace norvane::manifests
