/*
 * Exercises how the daemon's YAML settings are decoded, filled with defaults, checked and
 * published. The table-driven tests mostly go through InitFromText, which puts a document in a
 * temporary file and loads it with InitFromFile, so they cover the whole path from disk to
 * Config(). Config() is one process-wide value that outlives each test, so tests that expect it to
 * stay unchanged first publish port 4242 and compare against that. ExpectDecodes matches error
 * messages word for word, line and column included, so new wording or positions must be carried
 * over to the tables. The last two tests call DecodeConfig directly, for the positions of unknown
 * keys and to show that it leaves Config() alone.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/hostile_yaml.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace norvane::config {
namespace {

// Publishes `text` the way the daemon does: from the file it is started with.
Status InitFromText(std::string_view text) {
  // The directory has to live until InitFromFile has read the file; the return value is computed
  // before dir is destroyed, so it does.
  const testing::TempDir dir;
  return InitFromFile(dir.Write("norvane.yaml", std::string(text)));
}

// The expected default for leader_election.identity, asked of the system at run time because it
// differs from host to host.
std::string HostName() {
  // The buffer starts zeroed and gethostname is told of one byte less than it holds, so the last
  // byte stays a terminator even if a long name is cut without one.
  char name[256] = {};
  // EXPECT rather than ASSERT, since a fatal assertion returns without a value and would not
  // compile in a function that returns a string.
  EXPECT_EQ(gethostname(name, sizeof name - 1), 0);
  return name;
}

// One row of a table for ExpectDecodes. An empty error marks a document that must load, and then
// check has to be set, because calling an empty std::function throws. Rows with an error are never
// checked that way and pass nullptr.
struct DecodeCase {
  std::string name;
  std::string yaml;
  std::function<void(const AppConfig&)> check;  // for a document that decodes
  std::string error;                            // for one that does not
};

// Holds for several documents, not just the empty one: zero or negative integers, null values and
// keys in the wrong case must all end in this same state. A changed default therefore fails more
// than one row. The log settings and the template path have no default beyond empty or false.
void ExpectDefaults(const AppConfig& c) {
  EXPECT_EQ(c.Server.IP, "0.0.0.0");
  EXPECT_EQ(c.Server.Port, 63206);
  EXPECT_EQ(c.Kubernetes.AdminConfigPath, "/etc/kubernetes/admin.conf");
  EXPECT_EQ(c.Kubernetes.RequestTimeout, 30);
  EXPECT_EQ(c.Controller.EventHandlerResyncPeriod, 30);
  EXPECT_EQ(c.Controller.ConfigMapRequestInterval, 10);
  EXPECT_EQ(c.Controller.PatchLabelsAttempts, 5);
  EXPECT_TRUE(c.Controller.ProtectedTaintKeys.empty());
  EXPECT_EQ(c.SecretWatcher.EventHandlerResyncPeriod, 120);
  EXPECT_EQ(c.Consul.RequestTimeout, 30);
  EXPECT_EQ(c.Consul.ConnectTimeout, 5);
  EXPECT_EQ(c.SecretWatcher.AuditLogs.FluentBitConfigPath,
            "/etc/fluent-bit/fluent-bit-audit-logs.conf");
  EXPECT_EQ(c.SecretWatcher.AuditLogs.CACertFilePath, "/etc/fluent-bit/audit-logs-ca.crt");
  EXPECT_EQ(c.SecretWatcher.AuditLogs.FluentBitTemplatePath, "");
  EXPECT_EQ(c.ManifestRepository, "");
  EXPECT_EQ(c.Log.File, "");
  EXPECT_FALSE(c.Log.UseStdout);
  EXPECT_FALSE(c.Log.Debug);
  EXPECT_FALSE(c.SecretWatcher.AuditLogs.Enabled);
  EXPECT_FALSE(c.LeaderElection.Enabled);
  EXPECT_EQ(c.LeaderElection.LeaseNamespace, "kube-system");
  EXPECT_EQ(c.LeaderElection.LeaseName, "norvane");
  EXPECT_EQ(c.LeaderElection.Identity, HostName());
  EXPECT_EQ(c.LeaderElection.LeaseDuration, 15);
  EXPECT_EQ(c.LeaderElection.RenewDeadline, 10);
  EXPECT_EQ(c.LeaderElection.RetryPeriod, 2);
}

// Each document over a published one: it decodes and passes its check, or fails with its
// error and leaves the published configuration as it was.
void ExpectDecodes(const std::vector<DecodeCase>& cases) {
  // An ASSERT in this loop leaves only this function, so the rows after a failing one are not run,
  // while an EXPECT lets the loop go on.
  for (const DecodeCase& c : cases) {
    // Published anew for each row, so no row depends on what the one before it left behind. 4242
    // is not the default port, 63206, so a failed load that reset the configuration to its
    // defaults would be noticed as well.
    Status seed = InitFromText("server: {port: 4242}");
    ASSERT_TRUE(seed.ok()) << seed.error().message();
    Status status = InitFromText(c.yaml);
    // The error text alone decides which way a row goes; check is not consulted.
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().message();
      c.check(Config());
    } else {
      // Must stop here if the load succeeded, since the next line reads the error of the status.
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error().message(), c.error) << c.name;
      // Decoding and checking must both finish before anything is published: a document that fails
      // at its last key must not leave its earlier ones in effect.
      EXPECT_EQ(Config().Server.Port, 4242) << c.name << ": config must stay as it was";
    }
  }
}

// One anchored record of `keys` keys, then every record of the file an alias of it.
std::string RecordsAliasingOne(int keys) {
  // The first key is written outside the loop because it takes no comma before it. With 3 keys the
  // line reads a: &a {0: 0, 1: 0, 2: 0}.
  std::string text = "a: &a {0: 0";
  for (int i = 1; i < keys; ++i) text += ", " + std::to_string(i) + ": 0";
  text += "}\n";
  // The nine settings at the root that are records; manifest_repository is text and is left out.
  // Together with the anchored record itself, the keys count ten times once aliases are expanded,
  // so 112,000 keys become 1,120,000 and pass the bound of 1,000,000, although the text holds only
  // 112,000.
  for (const char* record : {"log", "server", "kubernetes", "controller", "consul",
                             "secret_watcher", "leader_election", "metrics", "events"}) {
    text += std::string(record) + ": *a\n";
  }
  return text;
}

// Each value differs from its default, so a key that is no longer read shows up as a mismatch. The
// attempts count, 9000000000, does not fit in 32 bits and so proves that the integer keeps its
// full width. Leader election is enabled here, which means its timings are checked too and must
// stay in order: 4 < 20 < 30. The metrics and events blocks are covered by tests of their own.
const char kFull[] = R"(
log:
  file: /var/log/norvane.log
  use_stdout: true
  debug: yes
server:
  ip: 127.0.0.1
  port: 8080
kubernetes:
  admin_config_path: /etc/admin.conf
  request_timeout: 7
controller:
  event_handler_resync_period: 60
  config_map_request_interval: 20
  patch_labels_attempts: 9000000000
  protected_taint_keys:
    - node-role.kubernetes.io/control-plane
    - example.com/maintenance
manifest_repository: kv
consul:
  address: 127.0.0.1:8500
  token: t0ken
  datacenter: dc1
  request_timeout: 12
  connect_timeout: 3
secret_watcher:
  event_handler_resync_period: 300
  audit_logs:
    enabled: on
    secret_name: audit
    fluent_bit_template_path: /etc/tpl
    fluent_bit_config_path: /etc/out.conf
    ca_cert_file_path: /etc/ca.crt
leader_election:
  enabled: true
  lease_namespace: norvane-system
  lease_name: norvane-leader
  identity: host-a
  lease_duration: 30
  renew_deadline: 20
  retry_period: 4
)";

// Positions count from 1 and point at the value, not its key: in server: {port: 1.5} the brace is
// column 9, port starts at 10 and the value at 16, which is the column reported. For duplicates
// the position is that of the second key, with the first one named in brackets. An error in the
// document as a whole, such as a list at the root, carries no setting path.
TEST(ConfigTest, DecodesDocuments) {
  // Some rows sit right at an edge. 9223372036854775808 is one more than the largest signed 64-bit
  // integer. 017 is read as octal, 1 * 8 + 7 = 15. A quoted "80" is text and is refused as an
  // integer, while an unquoted 127 is accepted where text is wanted. Duplicate keys are refused
  // even inside a record that no setting reads, and a and 'a' count as the same key.
  std::vector<DecodeCase> cases = {
      {"empty document", "", ExpectDefaults, ""},
      {"every key", kFull,
       [](const AppConfig& c) {
         EXPECT_EQ(c.Log.File, "/var/log/norvane.log");
         EXPECT_TRUE(c.Log.UseStdout);
         EXPECT_TRUE(c.Log.Debug);
         EXPECT_EQ(c.Server.IP, "127.0.0.1");
         EXPECT_EQ(c.Server.Port, 8080);
         EXPECT_EQ(c.Kubernetes.AdminConfigPath, "/etc/admin.conf");
         EXPECT_EQ(c.Kubernetes.RequestTimeout, 7);
         EXPECT_EQ(c.Controller.EventHandlerResyncPeriod, 60);
         EXPECT_EQ(c.Controller.ConfigMapRequestInterval, 20);
         EXPECT_EQ(c.Controller.PatchLabelsAttempts, 9000000000);
         EXPECT_EQ(c.Controller.ProtectedTaintKeys,
                   (std::vector<std::string>{"node-role.kubernetes.io/control-plane",
                                             "example.com/maintenance"}));
         EXPECT_EQ(c.ManifestRepository, "kv");
         EXPECT_EQ(c.Consul.Address, "127.0.0.1:8500");
         EXPECT_EQ(c.Consul.Token, "t0ken");
         EXPECT_EQ(c.Consul.Datacenter, "dc1");
         EXPECT_EQ(c.Consul.RequestTimeout, 12);
         EXPECT_EQ(c.Consul.ConnectTimeout, 3);
         EXPECT_EQ(c.SecretWatcher.EventHandlerResyncPeriod, 300);
         EXPECT_TRUE(c.SecretWatcher.AuditLogs.Enabled);
         EXPECT_EQ(c.SecretWatcher.AuditLogs.SecretName, "audit");
         EXPECT_EQ(c.SecretWatcher.AuditLogs.FluentBitTemplatePath, "/etc/tpl");
         EXPECT_EQ(c.SecretWatcher.AuditLogs.FluentBitConfigPath, "/etc/out.conf");
         EXPECT_EQ(c.SecretWatcher.AuditLogs.CACertFilePath, "/etc/ca.crt");
         EXPECT_TRUE(c.LeaderElection.Enabled);
         EXPECT_EQ(c.LeaderElection.LeaseNamespace, "norvane-system");
         EXPECT_EQ(c.LeaderElection.LeaseName, "norvane-leader");
         EXPECT_EQ(c.LeaderElection.Identity, "host-a");
         EXPECT_EQ(c.LeaderElection.LeaseDuration, 30);
         EXPECT_EQ(c.LeaderElection.RenewDeadline, 20);
         EXPECT_EQ(c.LeaderElection.RetryPeriod, 4);
       },
       ""},
      {"zero and negative integers take defaults",
       "server: {port: -5}\ncontroller: {patch_labels_attempts: -1, "
       "event_handler_resync_period: 0}\nconsul: {request_timeout: 0, connect_timeout: -2}\n"
       "kubernetes: {request_timeout: -3}",
       ExpectDefaults, ""},
      {"null values keep zero",
       "server:\n  port:\n  ip: ~\nlog: {file: null}\ncontroller:", ExpectDefaults, ""},
      {"quoted null is text", "server: {ip: 'null'}",
       [](const AppConfig& c) { EXPECT_EQ(c.Server.IP, "null"); }, ""},
      {"other case and misspelt keys ignored", "server: {Port: 1, prot: 2}\nServer: {port: 3}",
       ExpectDefaults, ""},
      {"unknown keys ignored", "extra: {a: [1, 2]}\nserver: {port: 7, extra: x}",
       [](const AppConfig& c) { EXPECT_EQ(c.Server.Port, 7); }, ""},
      {"space ip stays", "server: {ip: ' '}",
       [](const AppConfig& c) { EXPECT_EQ(c.Server.IP, " "); }, ""},
      {"number as text", "server: {ip: 127}\nmanifest_repository: configMap",
       [](const AppConfig& c) {
         // An address setting takes the scalar as it is written, so a value that looks like a
         // number needs no quotes.
         EXPECT_EQ(c.Server.IP, "127");
         EXPECT_EQ(c.ManifestRepository, "configMap");
       },
       ""},
      {"boolean words",
       "log: {use_stdout: Yes, debug: OFF}\nsecret_watcher: {audit_logs: "
       "{enabled: True}}",
       [](const AppConfig& c) {
         // Yes, OFF and True show that the boolean words are accepted in more than one case. OFF
         // gives the same result as the default, but a word that is not a boolean fails the load,
         // so reaching this check means it was understood.
         EXPECT_TRUE(c.Log.UseStdout);
         EXPECT_FALSE(c.Log.Debug);
         EXPECT_TRUE(c.SecretWatcher.AuditLogs.Enabled);
       },
       ""},
      {"octal integer", "server: {port: 017}",
       [](const AppConfig& c) { EXPECT_EQ(c.Server.Port, 15); }, ""},
      {"text for integer", "server:\n  port: abc", nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 2, column 9: server.port: cannot "
       "decode text \"abc\" as an integer"},
      {"quoted number for integer", "server: {port: \"80\"}", nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 1, column 16: server.port: cannot "
       "decode text \"80\" as an integer"},
      {"integer out of range", "controller: {patch_labels_attempts: 9223372036854775808}", nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 1, column 37: "
       "controller.patch_labels_attempts: cannot decode text \"9223372036854775808\" as an "
       "integer"},
      {"fraction for integer", "server: {port: 1.5}", nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 1, column 16: server.port: cannot "
       "decode text \"1.5\" as an integer"},
      {"not a boolean word", "log: {debug: 1}", nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 1, column 14: log.debug: cannot "
       "decode text \"1\" as a boolean"},
      {"list for record", "server:\n  - 1\n  - 2", nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 2, column 3: server: cannot decode "
       "a list as a record"},
      {"text for nested record", "secret_watcher: {audit_logs: on}", nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 1, column 30: "
       "secret_watcher.audit_logs: cannot decode text \"on\" as a record"},
      {"record for text", "manifest_repository: {a: 1}", nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 1, column 22: manifest_repository: "
       "cannot decode a record as text"},
      {"text for list", "controller: {protected_taint_keys: node-role}", nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 1, column 36: "
       "controller.protected_taint_keys: cannot decode text \"node-role\" as a list of texts"},
      {"record in list", "controller:\n  protected_taint_keys: [a, {b: c}]", nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 2, column 29: "
       "controller.protected_taint_keys: cannot decode a record as text"},
      {"empty item in list", "controller:\n  protected_taint_keys: [a, ~]", nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 2, column 29: "
       "controller.protected_taint_keys: cannot decode an empty item as text"},
      {"list document", "- a", nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 1, column 1: cannot decode a list "
       "as a record"},
      {"malformed", "server: [1,\n", nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 2, column 1: end of sequence flow "
       "not found"},
      {"key twice", "server:\n  port: 1\n  port: 2\n", nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 3, column 3: duplicate key \"port\" "
       "(first at line 2, column 3)"},
      {"record twice", "log: {debug: true}\nserver: {}\nlog: {file: x}\n", nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 3, column 1: duplicate key \"log\" "
       "(first at line 1, column 1)"},
      {"key twice in an unknown record", "extra: {a: 1, 'a': 2}", nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 1, column 15: duplicate key \"a\" "
       "(first at line 1, column 9)"},
      {"an aliased record under a key written 5 000 times", testing::AliasedDuplicateKeys(),
       nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 20003, column 1: duplicate key "
       "\"log\" (first at line 20002, column 1)"},
      {"records that alias one past the bound", RecordsAliasingOne(112'000), nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 1, column 4: document too large: "
       "more than 1000000 entries with aliases expanded"},
      {"nesting past yaml-cpp's guard", testing::NestedLists(3000), nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 1, column 499: nesting deeper "
       "than 499 levels"},
  };
  ExpectDecodes(cases);
}

// Keys that no setting reads are named by their dotted path, in the file's order, at every
// depth; the file still decodes and the keys beside them still count.
TEST(ConfigTest, NamesUnknownKeys) {
  // The comparison is of whole lists, so a key that is missing, extra or out of order fails the
  // row.
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> unknown;
  };
  // A key that is not known is reported once and not searched further: secret_watcher: {x: {y: 1}}
  // gives secret_watcher.x and nothing for y. A root key written log.file is listed although its
  // text equals the path of a real setting, because a dot in a key does not step into a record.
  // Keys that are not text are shown in their YAML form, such as [a, b].
  const std::vector<Case> cases = {
      {"every key known", kFull, {}},
      {"empty document", "", {}},
      {"misspelt block at the root", "metrcs: {enabled: true}\nmetrics: {port: 9}", {"metrcs"}},
      {"in a block",
       "controller:\n  resync_period: 5\n  patch_labels_attempts: 3",
       {"controller.resync_period"}},
      {"in a nested block",
       "secret_watcher:\n  audit_logs:\n    enable: true\n    secret_name: s",
       {"secret_watcher.audit_logs.enable"}},
      {"other case", "Server: {port: 3}\nserver: {Port: 1}", {"Server", "server.Port"}},
      {"several, in the file's order",
       "zeta: 1\nlog: {file: f, level: debug}\nalpha: [1, 2]\nsecret_watcher: {x: {y: 1}}",
       {"zeta", "log.level", "alpha", "secret_watcher.x"}},
      {"inside a value is not searched", "controller: {protected_taint_keys: [a]}\nconsul: ~", {}},
      {"a dotted key is not its path", "log.file: /tmp/n.log", {"log.file"}},
      {"keys that are no text",
       "~: 1\n[a, b]: 2\nserver: {? {k: v} : 3}",
       {"~", "[a, b]", "server.{k: v}"}},
  };
  for (const Case& c : cases) {
    Status status = InitFromText(c.yaml);
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().message();
    // Read from the published configuration, which is where the caller finds the keys to warn
    // about; ListsUnknownKeys covers the list that DecodeConfig hands out.
    EXPECT_EQ(Config().UnknownKeys, c.unknown) << c.name;
  }
  // The enabled flag sits under the misspelt block and the port under the right one, so only the
  // port may arrive and metrics must stay off.
  ASSERT_TRUE(InitFromText("metrcs: {enabled: true}\nmetrics: {port: 9}").ok());
  EXPECT_EQ(Config().Metrics.Port, 9);
  EXPECT_FALSE(Config().Metrics.Enabled);
}

// Once election is enabled, a zero or negative timing is an error, whereas the integers in most
// other blocks fall back to their defaults. Timings left out do get defaults before the check, so
// a single key can break the order: retry_period: 12 alone fails against the default
// renew_deadline of 10.
TEST(ConfigTest, ChecksLeaderElectionWhenEnabled) {
  // Marks errors found after decoding, when the settings are checked. These name the setting but
  // carry no line or column, unlike the unmarshal errors at the end of the table.
  const std::string k_invalid = "invalid config: leader_election.";
  // The order must be strict, retry_period < renew_deadline < lease_duration, so 10 against 10 is
  // refused and 3598, 3599, 3600 is the longest set that passes. The two oversized rows go beyond
  // a signed 32-bit count of seconds and beyond 64-bit nanoseconds: 10000000000000 seconds is
  // 10^22 nanoseconds, and the limit is about 9.2 * 10^18. Both must be stopped by the 3600 bound
  // with the number shown as given.
  std::vector<DecodeCase> cases = {
      {"enabled with defaults", "leader_election: {enabled: true}",
       [](const AppConfig& c) {
         EXPECT_TRUE(c.LeaderElection.Enabled);
         EXPECT_EQ(c.LeaderElection.Identity, HostName());
         EXPECT_EQ(c.LeaderElection.LeaseDuration, 15);
       },
       ""},
      {"empty names take defaults",
       "leader_election: {enabled: true, lease_namespace: '', lease_name: '', identity: ''}",
       [](const AppConfig& c) {
         // An empty string counts the same as a missing key, for all three names.
         EXPECT_EQ(c.LeaderElection.LeaseNamespace, "kube-system");
         EXPECT_EQ(c.LeaderElection.LeaseName, "norvane");
         EXPECT_EQ(c.LeaderElection.Identity, HostName());
       },
       ""},
      {"short durations",
       "leader_election: {enabled: true, lease_duration: 4, renew_deadline: 3, "
       "retry_period: 1}",
       [](const AppConfig& c) {
         EXPECT_EQ(c.LeaderElection.LeaseDuration, 4);
         EXPECT_EQ(c.LeaderElection.RenewDeadline, 3);
         EXPECT_EQ(c.LeaderElection.RetryPeriod, 1);
       },
       ""},
      {"disabled block is not checked",
       "leader_election: {enabled: false, lease_duration: 0, retry_period: 99}",
       [](const AppConfig& c) { EXPECT_FALSE(c.LeaderElection.Enabled); }, ""},
      {"zero lease duration", "leader_election: {enabled: true, lease_duration: 0}", nullptr,
       k_invalid + "lease_duration must be a positive number of seconds, not 0"},
      {"negative renew deadline", "leader_election: {enabled: true, renew_deadline: -1}", nullptr,
       k_invalid + "renew_deadline must be a positive number of seconds, not -1"},
      {"zero retry period", "leader_election: {enabled: true, retry_period: 0}", nullptr,
       k_invalid + "retry_period must be a positive number of seconds, not 0"},
      {"renew deadline as long as the lease",
       "leader_election: {enabled: true, lease_duration: 10, renew_deadline: 10}", nullptr,
       k_invalid + "renew_deadline (10) must be less than leader_election.lease_duration (10)"},
      {"retry period longer than the renew deadline",
       "leader_election: {enabled: true, retry_period: 12}", nullptr,
       k_invalid + "retry_period (12) must be less than leader_election.renew_deadline (10)"},
      {"a lease duration that does not fit a Lease",
       "leader_election: {enabled: true, lease_duration: 3000000000}", nullptr,
       k_invalid + "lease_duration must be at most 3600 seconds, not 3000000000"},
      {"a lease duration that overflows nanoseconds",
       "leader_election: {enabled: true, lease_duration: 10000000000000}", nullptr,
       k_invalid + "lease_duration must be at most 3600 seconds, not 10000000000000"},
      {"the longest timings taken",
       "leader_election: {enabled: true, lease_duration: 3600, renew_deadline: 3599, "
       "retry_period: 3598}",
       [](const AppConfig& c) { EXPECT_EQ(c.LeaderElection.LeaseDuration, 3600); }, ""},
      {"text for duration", "leader_election: {enabled: true, retry_period: 2s}", nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 1, column 48: "
       "leader_election.retry_period: cannot decode text \"2s\" as an integer"},
      {"list for block", "leader_election: [on]", nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 1, column 18: leader_election: "
       "cannot decode a list as a record"},
  };
  ExpectDecodes(cases);
}

// Decoding errors apply whether or not the block is enabled, so port: http fails without an
// enabled key. The upper bound on the port is checked only when metrics are on: 70000 loads with
// enabled: false, but 65536 is refused with enabled: true.
TEST(ConfigTest, DecodesAndChecksMetrics) {
  std::vector<DecodeCase> cases = {
      {"absent block: off, with defaults", "",
       [](const AppConfig& c) {
         EXPECT_FALSE(c.Metrics.Enabled);
         EXPECT_EQ(c.Metrics.IP, "127.0.0.1");
         EXPECT_EQ(c.Metrics.Port, 63207);
       },
       ""},
      {"every key", "metrics: {enabled: true, ip: 0.0.0.0, port: 9100}",
       [](const AppConfig& c) {
         EXPECT_TRUE(c.Metrics.Enabled);
         EXPECT_EQ(c.Metrics.IP, "0.0.0.0");
         EXPECT_EQ(c.Metrics.Port, 9100);
       },
       ""},
      {"empty ip and zero port take defaults", "metrics: {enabled: true, ip: '', port: 0}",
       [](const AppConfig& c) {
         // A port of 0 means the default here and not a port picked by the system.
         EXPECT_EQ(c.Metrics.IP, "127.0.0.1");
         EXPECT_EQ(c.Metrics.Port, 63207);
       },
       ""},
      {"highest port", "metrics: {enabled: true, port: 65535}",
       [](const AppConfig& c) { EXPECT_EQ(c.Metrics.Port, 65535); }, ""},
      {"disabled block is not checked", "metrics: {enabled: false, port: 70000}",
       [](const AppConfig& c) { EXPECT_FALSE(c.Metrics.Enabled); }, ""},
      {"port out of range", "metrics: {enabled: true, port: 65536}", nullptr,
       "invalid config: metrics.port must be at most 65535, not 65536"},
      {"text for enabled", "metrics: {enabled: yes please}", nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 1, column 20: metrics.enabled: "
       "cannot decode text \"yes please\" as a boolean"},
      {"text for port", "metrics: {port: http}", nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 1, column 17: metrics.port: "
       "cannot decode text \"http\" as an integer"},
      {"scalar for block", "metrics: on", nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 1, column 10: metrics: "
       "cannot decode text \"on\" as a record"},
  };
  ExpectDecodes(cases);
}

// The block holds a single flag, so what matters is that it is off when absent and that a word
// such as always is refused instead of being read as true or false.
TEST(ConfigTest, DecodesEvents) {
  std::vector<DecodeCase> cases = {
      {"absent block: off", "", [](const AppConfig& c) { EXPECT_FALSE(c.Events.Enabled); }, ""},
      {"enabled", "events: {enabled: true}",
       [](const AppConfig& c) { EXPECT_TRUE(c.Events.Enabled); }, ""},
      {"text for enabled", "events: {enabled: always}", nullptr,
       "failed to unmarshal config: yaml-cpp: error at line 1, column 19: events.enabled: "
       "cannot decode text \"always\" as a boolean"},
  };
  ExpectDecodes(cases);
}

TEST(ConfigTest, InitFromFile) {
  testing::TempDir dir;
  std::string good = dir.Path("good.yaml");
  // The stream is a temporary, destroyed at the end of the statement, which flushes and closes the
  // file before anything reads it.
  std::ofstream(good) << "server: {port: 1234}\n";
  std::string bad = dir.Path("bad.yaml");
  std::ofstream(bad) << "server: [\n";
  // Only the path is built; no file is created there, which is what produces the open error.
  std::string missing = dir.Path("missing.yaml");
  // The directory itself stands in for a path that exists but is no regular file, and it must get
  // a message of its own.
  std::string folder = dir.Path();
  struct Case {
    std::string path;
    // Only the start of the message is compared, so the row with the unclosed list fixes the
    // reported line but not the parser's wording after it.
    std::string error_prefix;  // empty for success
  };
  std::vector<Case> cases = {
      {good, ""},
      {missing, "failed to open file: open " + missing + ": No such file or directory"},
      {folder, "failed to open file: read " + folder + ": is a directory, not a regular file"},
      {bad, "failed to unmarshal config: yaml-cpp: error at line 2"},
  };
  for (const Case& c : cases) {
    // Done before standard error is captured, because this load writes its own line there and
    // would spoil the comparisons below.
    Status seed = InitFromText("server: {port: 4242}");
    ASSERT_TRUE(seed.ok()) << seed.error().message();
    testing::CapturedFd err(STDERR_FILENO, dir.Path("stderr"));
    Status status = InitFromFile(c.path);
    // Taken straight after the load, so that the text holds just what that one call wrote.
    std::string printed = err.Release();
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(status.ok()) << status.error().message();
      EXPECT_EQ(Config().Server.Port, 1234);
      // regex_match has to cover the whole text, so exactly one line is allowed: date, time,
      // message and path, then a newline. A second line or a missing timestamp fails it.
      EXPECT_TRUE(std::regex_match(
          printed,
          std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Config loaded from: )" + c.path + "\n")))
          << printed;
    } else {
      ASSERT_FALSE(status.ok()) << c.path;
      EXPECT_EQ(status.error().message().substr(0, c.error_prefix.size()), c.error_prefix);
      EXPECT_EQ(Config().Server.Port, 4242);
      // A failed load is reported through the status alone; the line on standard error appears
      // only once the configuration has been published.
      EXPECT_EQ(printed, "");
    }
  }
}

// Keeps the example configuration in step with the decoder. NORVANE_EXAMPLE_CONFIG is a macro that
// the build has to define as the path of that file. Editing one of the values compared below in
// the example means editing it here too.
TEST(ConfigTest, ExampleConfigurationDecodes) {
  testing::TempDir dir;
  testing::CapturedFd err(STDERR_FILENO, dir.Path("stderr"));
  Status status = InitFromFile(NORVANE_EXAMPLE_CONFIG);
  // Comes before the ASSERT, so the captured output is collected even when the load fails and the
  // test ends early.
  EXPECT_NE(err.Release().find("Config loaded from: "), std::string::npos);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(Config().ManifestRepository, "configMap");
  EXPECT_EQ(Config().Server.Port, 63206);
  EXPECT_EQ(Config().Log.File, "/var/log/norvane/norvane.log");
  EXPECT_EQ(Config().SecretWatcher.AuditLogs.SecretName, "norvane-audit-logs");
  EXPECT_EQ(Config().Controller.ProtectedTaintKeys,
            std::vector<std::string>{"node-role.kubernetes.io/control-plane"});
  // Catches a setting that is renamed or removed in the decoder while the example still uses its
  // old key, which would otherwise load without an error.
  EXPECT_EQ(Config().UnknownKeys, std::vector<std::string>{});
}

TEST(ConfigTest, ListsUnknownKeys) {
  struct Case {
    std::string yaml;
    std::vector<std::string> unknown;  // "path@line:column"
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"server:\n  port: 1\n  ip: ''\nlog:\n  debug: true\n", {}},
      {"server:\n  Port: 1\n  prot: 2\n", {"server.Port@2:3", "server.prot@3:3"}},
      {"manifest_repo: kv\nconsul:\n  adress: x\n", {"manifest_repo@1:1", "consul.adress@3:3"}},
      // Records nest; a setting's own value is never looked into.
      {"secret_watcher:\n  audit_logs:\n    enable: true\n"
       "controller:\n  protected_taint_keys: [a]\n",
       {"secret_watcher.audit_logs.enable@3:5"}},
      // A setting of a record written at the top.
      {"metrics:\n  port: 1\nport: 1\n", {"port@3:1"}},
  };
  for (const Case& c : cases) {
    // A new list for each document, so keys from an earlier row cannot turn up in a later one.
    std::vector<UnknownKey> unknown;
    Result<AppConfig> decoded = DecodeConfig(c.yaml, &unknown);
    std::vector<std::string> got;
    for (const UnknownKey& key : unknown) {
      // Path, line and column are joined into one string so that a single comparison covers all
      // three and the order, and a failure prints in readable form.
      got.push_back(key.path + "@" + std::to_string(key.line) + ":" + std::to_string(key.column));
    }
    EXPECT_EQ(got, c.unknown) << c.yaml;
  }
}

// Runs the same decoding and checks as a load from a file, yet port 5 appears only in the returned
// value while Config() keeps 4242.
TEST(ConfigTest, DecodeConfigPublishesNothing) {
  // Publishes a known port first, since Config() may still hold whatever an earlier test in the
  // same process loaded.
  ASSERT_TRUE(InitFromText("server:\n  port: 4242\n").ok());
  Result<AppConfig> decoded = DecodeConfig("server:\n  port: 5\n");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->Server.Port, 5);
  EXPECT_EQ(Config().Server.Port, 4242);
  // Decodes without trouble and fails only in the check, as 70000 is above 65535 and metrics are
  // enabled. This shows that DecodeConfig applies the checks as well and words the error as
  // InitFromFile does.
  Result<AppConfig> invalid = DecodeConfig("metrics:\n  enabled: true\n  port: 70000\n");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(),
            "invalid config: metrics.port must be at most 65535, not 70000");
}

}  // namespace
}  // namespace norvane::config
