#pragma once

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

// Builds the desired-state store of `options.kind`; a ConfigMap store warns through `logger`
// of a ConfigMap without its "config" key. The "kv" store probes Consul, then reads the
// cluster identity file.
Result<std::shared_ptr<manifests::Repository>> getManifestsRepository(
    const log::Logger& logger, const std::shared_ptr<kube::Client>& client,
    const StorageOptions& options, std::shared_ptr<Env> env);

}  // namespace norvane::app
