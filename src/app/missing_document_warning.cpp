/*
 * Warns of a ConfigMap without its config key, unless its last warning was for the same version.
 */
#include "app/missing_document_warning.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace norvane::app {

void MissingDocumentWarning::operator()(const manifests::MissingDocument& missing) {
  {
    std::lock_guard lock(mutex_);
    auto [at, added] = warned_.try_emplace(missing.ConfigMap, missing.ResourceVersion);
    if (!added && at->second == missing.ResourceVersion) return;
    // Set before the lock is released, so of two concurrent reads of one new version just one
    // warns.
    at->second = missing.ResourceVersion;
  }
  log_.Warn("configMap has no config key: its desired state is empty", "configmap",
            missing.ConfigMap, "keys", fmt::format("{}", fmt::join(missing.Keys, ",")));
}

}  // namespace norvane::app
