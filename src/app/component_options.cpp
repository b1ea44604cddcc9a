#include "app/component_options.h"

#include <chrono>

namespace norvane::app {

controller::Options ControllerOptions(const config::AppConfig& config) {
  const config::ControllerConfig& settings = config.Controller;
  return {
      .resync_period = std::chrono::seconds(settings.EventHandlerResyncPeriod),
      .state_update_interval = std::chrono::seconds(settings.ConfigMapRequestInterval),
      .patch_attempts = settings.PatchLabelsAttempts,
      .protected_taint_keys = settings.ProtectedTaintKeys,
      .request_timeout = std::chrono::seconds(config.Kubernetes.RequestTimeout),
  };
}

watcher::Options SecretWatcherOptions(const config::AppConfig& config) {
  const config::AuditLogsConfig& audit_logs = config.SecretWatcher.AuditLogs;
  return {
      .resync_period = std::chrono::seconds(config.SecretWatcher.EventHandlerResyncPeriod),
      .audit_logs_enabled = audit_logs.Enabled,
      .audit_logs = {.secret_name = audit_logs.SecretName,
                     .paths = {.fluent_bit_template_path = audit_logs.FluentBitTemplatePath,
                               .fluent_bit_config_path = audit_logs.FluentBitConfigPath,
                               .ca_cert_file_path = audit_logs.CACertFilePath}},
      .request_timeout = std::chrono::seconds(config.Kubernetes.RequestTimeout),
  };
}

StorageOptions StoreOptions(const config::AppConfig& config, manifests::StorageKind kind) {
  return {
      .kind = kind,
      .consul = config.Consul,
      .protected_taint_keys = config.Controller.ProtectedTaintKeys,
  };
}

manifestkeeper::Options KeeperOptions(const config::AppConfig& config,
                                      manifests::StorageKind kind) {
  return {
      .kubeconfig = config.Kubernetes.AdminConfigPath,
      .apply_stored_state = kind == manifests::StorageKind::kKeyValue,
  };
}

kube::LeaderElectionOptions ElectorOptions(const config::AppConfig& config) {
  const config::LeaderElectionConfig& election = config.LeaderElection;
  return {
      .lease_namespace = election.LeaseNamespace,
      .lease_name = election.LeaseName,
      .identity = election.Identity,
      .lease_duration = std::chrono::seconds(election.LeaseDuration),
      .renew_deadline = std::chrono::seconds(election.RenewDeadline),
      .retry_period = std::chrono::seconds(election.RetryPeriod),
  };
}

}  // namespace norvane::app
