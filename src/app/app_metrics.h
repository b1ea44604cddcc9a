#pragma once

#include <memory>
#include <string>

#include "controller/controller.h"
#include "events/recorder.h"
#include "kube/request_metrics.h"
#include "manifestkeeper/manifest_keeper.h"
#include "metrics/registry.h"
#include "watcher/secret_watcher.h"

namespace norvane::app {

// The daemon's metrics: the registry that is served and, resolved to their labels, the values
// each component updates.
struct AppMetrics {
  metrics::Registry registry;
  handler::HandlerMetrics labels;
  handler::HandlerMetrics taints;
  kube::QueueMetrics created_queue;
  kube::QueueMetrics updated_queue;
  manifestkeeper::KeeperMetrics keeper;
  kube::ClientMetrics client;
  metrics::Counter* node_watch_restarts = nullptr;
  metrics::Counter* node_relists = nullptr;
  metrics::Counter* secret_watch_restarts = nullptr;
  metrics::Counter* secret_relists = nullptr;
  auditlogs::AuditLogMetrics audit_logs;
  metrics::Gauge* leader = nullptr;  // 1 while this host leads
  controller::DriftMetrics drift;
  events::RecorderMetrics events;
};

// Registers every family, the process' own values (read from /proc when scraped) included.
// `store` ("configMap" or "kv") labels the desired-state reads.
std::unique_ptr<AppMetrics> NewAppMetrics(const std::string& store);

}  // namespace norvane::app
