#pragma once

// What each component gets from the loaded configuration: the one place where a setting of
// the file turns into a component's option.

#include "app/storage.h"
#include "config/config.h"
#include "controller/controller.h"
#include "env/env.h"
#include "kube/leader_elector.h"
#include "manifestkeeper/manifest_keeper.h"
#include "manifests/registry.h"
#include "watcher/secret_watcher.h"

namespace norvane::app {

// With events enabled, their instance is the host's name (leader_election.identity); the
// runner puts the elector's identity there when it has one.
controller::Options ControllerOptions(const config::AppConfig& config);

watcher::Options SecretWatcherOptions(const config::AppConfig& config);

StorageOptions StoreOptions(const config::AppConfig& config, manifests::StorageKind kind);

// The stored state is the keeper's to apply only with the "kv" store; the node handlers
// apply the ConfigMaps'.
manifestkeeper::Options KeeperOptions(const config::AppConfig& config, manifests::StorageKind kind);

// The Lease this host campaigns for, and its timing. The identity is the configured one (the
// host name by default) with a random suffix, "<name>_<8 hex digits>", so that two processes
// are never one candidate, even on hosts of the same name or with one configuration.
kube::LeaderElectionOptions ElectorOptions(const config::AppConfig& config, Env& env);

}  // namespace norvane::app
