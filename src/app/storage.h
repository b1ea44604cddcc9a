#pragma once

#include <memory>

#include "base/result.h"
#include "kube/client.h"
#include "manifests/repository.h"

namespace norvane::app {

// Builds the desired-state store named by manifest_repository.
Result<std::shared_ptr<manifests::Repository>> getManifestsRepository(
    const std::shared_ptr<kube::Client>& client);

}  // namespace norvane::app
