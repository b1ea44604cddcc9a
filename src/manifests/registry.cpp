/*
 * Turns a store's name into its StorageKind, and lists the accepted names for callers and for the
 * error on an unknown one.
 */
#include "manifests/registry.h"

namespace norvane::manifests {

const std::vector<std::string>& AvailableRepositories() {
  static const std::vector<std::string> kNames = {"configMap", "kv"};
  return kNames;
}

Result<StorageKind> ParseStorageKind(std::string_view name) {
  // These comparisons don't consult kNames, so a new store must be added in both places.
  if (name == "configMap") return StorageKind::kConfigMap;
  if (name == "kv") return StorageKind::kKeyValue;
  std::string names;
  for (const std::string& registered : AvailableRepositories()) {
    if (!names.empty()) names += ",";
    names += registered;
  }
  return Error("unexpected parameter `manifest_repository`. use one of registered storages: " +
               names);
}

}  // namespace norvane::manifests
