#pragma once

#include <memory>

#include "base/result.h"
#include "kube/client.h"
#include "log/logger.h"
#include "manifests/repository.h"

namespace norvane::app {

// Builds the desired-state store named by manifest_repository; a ConfigMap store warns
// through `logger` of a ConfigMap without its "config" key.
Result<std::shared_ptr<manifests::Repository>> getManifestsRepository(
    const log::Logger& logger, const std::shared_ptr<kube::Client>& client);

}  // namespace norvane::app
