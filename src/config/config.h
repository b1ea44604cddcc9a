#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "consul/config.h"

namespace norvane::config {

struct LogConfig {
  std::string File;
  bool UseStdout = false;
  bool Debug = false;
};

struct ServerConfig {
  std::string IP;
  std::int64_t Port = 0;
};

struct KubernetesConfig {
  std::string AdminConfigPath;
  std::int64_t RequestTimeout = 0;  // seconds; the deadline of every request but a watch
};

struct ControllerConfig {
  std::int64_t EventHandlerResyncPeriod = 0;
  std::int64_t ConfigMapRequestInterval = 0;
  std::int64_t PatchLabelsAttempts = 0;
  std::vector<std::string> ProtectedTaintKeys;  // kept on every node beside the built-in ones
};

struct AuditLogsConfig {
  bool Enabled = false;
  std::string SecretName;
  std::string FluentBitTemplatePath;
  std::string FluentBitConfigPath;
  std::string CACertFilePath;
};

struct SecretWatcherConfig {
  std::int64_t EventHandlerResyncPeriod = 0;
  AuditLogsConfig AuditLogs;
};

// Whether this host campaigns for a Lease and runs the cluster-wide work only while it holds
// it. Durations are in seconds.
// The longest of the leader election's timings, in seconds.
inline constexpr std::int64_t kLongestLeaderElectionSeconds = 3600;

struct LeaderElectionConfig {
  bool Enabled = false;
  std::string LeaseNamespace;
  std::string LeaseName;
  std::string Identity;  // the host name when empty
  std::int64_t LeaseDuration = 15;
  std::int64_t RenewDeadline = 10;
  std::int64_t RetryPeriod = 2;
};

// The Prometheus metrics listener; nothing listens unless enabled.
struct MetricsConfig {
  bool Enabled = false;
  std::string IP;
  std::int64_t Port = 0;
};

// Kubernetes Events on the Nodes that the handlers change; none unless enabled.
struct EventsConfig {
  bool Enabled = false;
};

struct AppConfig {
  LogConfig Log;
  ServerConfig Server;
  KubernetesConfig Kubernetes;
  ControllerConfig Controller;
  std::string ManifestRepository;
  consul::Config Consul;
  SecretWatcherConfig SecretWatcher;
  LeaderElectionConfig LeaderElection;
  MetricsConfig Metrics;
  EventsConfig Events;

  // Keys of the file that no setting reads (a typo, a block of another version), by dotted
  // path, in the file's order: the caller warns of each once its logger exists.
  std::vector<std::string> UnknownKeys;
};

// The process-wide configuration: published once by InitFromFile before other threads
// start, read-only afterwards.
const AppConfig& Config();

// Reads the file, decodes it, publishes it with defaults filled in and writes
// "Config loaded from: <path>" to standard error.
Status InitFromFile(const std::string& path);

// A key of the file that no setting reads (misspelt, in another case, or in the wrong
// record); the daemon ignores it. Line and column count from 1.
struct UnknownKey {
  std::string path;  // dotted, e.g. "server.prot"
  int line = 0;
  int column = 0;
};

// Decodes and checks `text` as InitFromFile does, with the defaults filled in, without
// publishing it. The keys that no setting reads go to `unknown` when it is given, in the
// file's order, once the text has decoded (also when a check of the settings then fails).
Result<AppConfig> DecodeConfig(std::string_view text, std::vector<UnknownKey>* unknown = nullptr);

}  // namespace norvane::config
