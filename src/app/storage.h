#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "consul/config.h"
#include "env/env.h"
#include "kube/client.h"
#include "log/logger.h"
#include "manifests/registry.h"
#include "manifests/repository.h"

namespace norvane::app {

// What selects and builds the desired-state store.
struct StorageOptions {
  manifests::StorageKind kind = manifests::StorageKind::kConfigMap;
  consul::Config consul;                          // used by the "kv" store only
  std::vector<std::string> protected_taint_keys;  // service taints beside the built-in ones
};

// Builds desired-state stores of `options.kind`, each over the Kubernetes client it is given.
using RepositoryFactory =
    std::function<std::shared_ptr<manifests::Repository>(std::shared_ptr<kube::Client>)>;

// What the stores of `options.kind` share whatever their client, made once: for the "kv"
// store the Consul client (Consul probed) and the cluster identity file's content; the
// ConfigMap stores warn through `logger` of a ConfigMap without its "config" key, a warning
// shared by every store the factory builds.
Result<RepositoryFactory> NewRepositoryFactory(const log::Logger& logger,
                                               const StorageOptions& options,
                                               std::shared_ptr<Env> env);

// Builds the desired-state store of `options.kind` over `client` (see NewRepositoryFactory).
Result<std::shared_ptr<manifests::Repository>> getManifestsRepository(
    const log::Logger& logger, const std::shared_ptr<kube::Client>& client,
    const StorageOptions& options, std::shared_ptr<Env> env);

}  // namespace norvane::app
