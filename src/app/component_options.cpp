/*
 * Maps the loaded AppConfig to one options struct per component, with a separate function for
 * each. The functions keep no state between calls; periods and timeouts are plain numbers in the
 * configuration, taken here as seconds and passed on without a range check. ElectorOptions also
 * needs the Env, because its identity joins the configured name to random bytes, while the other
 * functions depend on their arguments alone.
 */
#include "app/component_options.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace norvane::app {

// The request timeout comes from the Kubernetes section, so the controller and the secret watcher
// share one value. The events option is empty unless events are enabled, so its presence is itself
// the switch.
controller::Options ControllerOptions(const config::AppConfig& config) {
  const config::ControllerConfig& settings = config.Controller;
  return {
      .resync_period = std::chrono::seconds(settings.EventHandlerResyncPeriod),
      .state_update_interval = std::chrono::seconds(settings.ConfigMapRequestInterval),
      .patch_attempts = settings.PatchLabelsAttempts,
      .protected_taint_keys = settings.ProtectedTaintKeys,
      .request_timeout = std::chrono::seconds(config.Kubernetes.RequestTimeout),
      .events = config.Events.Enabled
                    ? std::optional<events::RecorderOptions>(events::RecorderOptions{
                          .component = "norvane", .instance = config.LeaderElection.Identity})
                    : std::nullopt,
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

// The taint keys are read from the controller's section, so store and controller work from one
// list.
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

namespace {

std::string UniqueIdentity(const std::string& name, Env& env) {
  std::array<std::uint8_t, 4> random{};
  if (!env.RandomBytes(random)) {
    // Without a random source the clock still tells two processes apart.
    const auto ticks = env.MonoNow().time_since_epoch().count();
    // Keeps the low 32 bits of the tick count, lowest byte first: ticks of 0x12345678 give 78 56
    // 34 12, and "host-a" becomes "host-a_78563412".
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = (ticks >> (8 * i)) & 0xff;
  }
  // Zero padding keeps the suffix at 8 digits: a byte of 5 prints as "05".
  return fmt::format("{}_{:02x}{:02x}{:02x}{:02x}", name, random[0], random[1], random[2],
                     random[3]);
}

}  // namespace

// Each call builds a new identity, so a candidate has to keep the result of one call.
kube::LeaderElectionOptions ElectorOptions(const config::AppConfig& config, Env& env) {
  const config::LeaderElectionConfig& election = config.LeaderElection;
  return {
      .lease_namespace = election.LeaseNamespace,
      .lease_name = election.LeaseName,
      .identity = UniqueIdentity(election.Identity, env),
      .lease_duration = std::chrono::seconds(election.LeaseDuration),
      .renew_deadline = std::chrono::seconds(election.RenewDeadline),
      .retry_period = std::chrono::seconds(election.RetryPeriod),
  };
}

}  // namespace norvane::app
