#pragma once

// What each component gets from the loaded configuration: the one place where a setting of
// the file turns into a component's option.

#include "app/storage.h"
#include "config/config.h"
#include "controller/controller.h"
#include "kube/leader_elector.h"
#include "manifestkeeper/manifest_keeper.h"
#include "manifests/registry.h"
#include "watcher/secret_watcher.h"

namespace norvane::app {

controller::Options ControllerOptions(const config::AppConfig& config);

watcher::Options SecretWatcherOptions(const config::AppConfig& config);

StorageOptions StoreOptions(const config::AppConfig& config, manifests::StorageKind kind);

// The stored state is the keeper's to apply only with the "kv" store; the node handlers
// apply the ConfigMaps'.
manifestkeeper::Options KeeperOptions(const config::AppConfig& config, manifests::StorageKind kind);

// The Lease this host campaigns for, and its timing.
kube::LeaderElectionOptions ElectorOptions(const config::AppConfig& config);

}  // namespace norvane::app
