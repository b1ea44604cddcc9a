/*
 * Turns the YAML configuration text into an AppConfig and publishes it for the process.
 * InitFromFile reads the file and calls DecodeConfig, which parses the text into a tree, copies
 * settings out through Section, lists the keys no setting asked for, fills in defaults and then
 * validates. Section notes each key it looks up in a KnownKeys tree, so the search for unknown
 * keys has to follow a successful Decode. Sections point into the YAML tree, the known keys and
 * the entry budget, which must all outlive them. YAML exceptions thrown on the way become Errors
 * in DecodeConfig.
 */
#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/files.h"
#include "common/entry_budget.h"
#include "common/yaml_tree.h"

namespace norvane::config {
namespace {

// The one configuration of the process, built on first use. InitFromFile assigns into it, so a
// reference from Config() stays valid across a load and reads the new values.
AppConfig& Published() {
  static AppConfig config;
  return config;
}

// A decoding failure in the reader's own form: "yaml-cpp: error at line L, column C: ...".
Error Mismatch(const YamlNode& node, const std::string& path, std::string_view what) {
  std::string text = path.empty() ? std::string(what) : path + ": " + std::string(what);
  // The exception is built for its what() alone and never thrown; it turns the zero-based mark
  // into a one-based line and column.
  return Error(YAML::Exception(node.Mark(), text).what());
}

// The kind of a value for a decoding failure; a scalar shows its text.
std::string Kind(const YamlNode& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a record";
    default:
      return "text \"" + std::string(node.Scalar()) + "\"";
  }
}

// The keys that decoding asked for, record by record: what is not here, no setting reads.
struct KnownKeys {
  // A key is noted in `values` even when the document lacks it, and a record's key is in both:
  // after reading log.file, `values` has "log" and records["log"].values has "file".
  std::set<std::string, std::less<>> values;
  std::map<std::string, KnownKeys, std::less<>> records;
};

// A mapping of the document and its dotted path. A missing or null record reads as empty,
// so every field in it keeps its zero value. Every key asked for is noted in `known`, and
// every record and list read is counted in `budget` (aliases may name one many times).
class Section {
 public:
  // The document itself as the root record.
  static Result<Section> Root(const YamlNode& document, KnownKeys& known, EntryBudget& budget) {
    return Of(document, "", known, budget);
  }

  Result<Section> Record(const char* key) const {
    // operator[] makes the nested record on first use, and a std::map never moves its elements, so
    // the pointer the new Section keeps stays good as siblings are added.
    return Of(Get(key), PathOf(key), known_->records[key], *budget_);
  }

  Status Text(const char* key, std::string& out) const {
    const YamlNode value = Get(key);
    if (value.IsNull()) return OkStatus();
    if (!value.IsScalar()) {
      return Mismatch(value, PathOf(key), "cannot decode " + Kind(value) + " as text");
    }
    out = value.Scalar();
    return OkStatus();
  }

  // A list of texts; a missing or null list leaves `out` as it is.
  Status TextList(const char* key, std::vector<std::string>& out) const {
    const YamlNode value = Get(key);
    if (value.IsNull()) return OkStatus();
    if (!value.IsSequence()) {
      return Mismatch(value, PathOf(key), "cannot decode " + Kind(value) + " as a list of texts");
    }
    // Counted before the copy, so a list over the limit throws before its texts take memory.
    budget_->Spend(value, value.size());
    // Gathered aside so that a bad item leaves `out` alone. An empty list `[]` does replace `out`,
    // unlike a null.
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < value.size(); ++i) {
      const YamlNode item = value.Child(i);
      if (!item.IsScalar()) {
        const std::string kind = item.IsNull() ? "an empty item" : Kind(item);
        return Mismatch(item, PathOf(key), "cannot decode " + kind + " as text");
      }
      texts.emplace_back(item.Scalar());
    }
    out = std::move(texts);
    return OkStatus();
  }

  Status Int(const char* key, std::int64_t& out) const { return Scalar(key, out, "an integer"); }
  Status Bool(const char* key, bool& out) const { return Scalar(key, out, "a boolean"); }

 private:
  Section(YamlNode node, std::string path, KnownKeys& known, EntryBudget& budget)
      : node_(node), path_(std::move(path)), known_(&known), budget_(&budget) {}

  // The value of a key; a null node when it is missing.
  YamlNode Get(const char* key) const {
    known_->values.insert(key);
    return node_.Find(key).value_or(YamlNode());
  }
  std::string PathOf(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

  static Result<Section> Of(const YamlNode& value, const std::string& path, KnownKeys& known,
                            EntryBudget& budget) {
    if (value.IsMap()) budget.Spend(value, value.size());
    // A null node is kept as it is: Find gives nothing on it, so each key of the record reads as
    // missing.
    if (value.IsNull() || value.IsMap()) return Section(value, path, known, budget);
    return Mismatch(value, path, "cannot decode " + Kind(value) + " as a record");
  }

  // Read as yaml-cpp reads a YAML::Node's scalar: 017 is octal, yes and on are true.
  template <typename T>
  Status Scalar(const char* key, T& out, std::string_view want) const {
    const YamlNode value = Get(key);
    if (value.IsNull()) return OkStatus();
    T decoded{};
    // Quotes make a value text, so `port: "8080"` is refused although Text would take it. The
    // result goes to `decoded` first, so a failed conversion never touches `out`.
    if (!value.IsScalar() || value.IsQuoted() ||
        !YAML::convert<T>::decode(YAML::Node(std::string(value.Scalar())), decoded)) {
      return Mismatch(value, PathOf(key),
                      "cannot decode " + Kind(value) + " as " + std::string(want));
    }
    out = decoded;
    return OkStatus();
  }

  YamlNode node_;
  std::string path_;
  KnownKeys* known_;
  EntryBudget* budget_;
};

// A key that is no text (`~`, `[a, b]`, `{k: v}`) in flow form on one line, cut short:
// aliases may make it endless.
constexpr std::size_t kLongestKeyText = 200;

// Each nested list or record adds its opening bracket before its items are visited, and no list
// item or map entry starts once `out` is past kLongestKeyText, so a list that contains itself
// stops after 201 levels. Closing brackets and the last scalar may overshoot; KeyText trims the
// result.
void AppendFlow(const YamlNode& node, std::string& out) {
  auto items = [&](char open, char close, std::size_t step) {
    out += open;
    for (std::size_t i = 0; i < step * node.size() && out.size() <= kLongestKeyText; i += step) {
      if (i > 0) out += ", ";
      AppendFlow(node.Child(i), out);
      if (step == 2) {
        out += ": ";
        AppendFlow(node.Child(i + 1), out);
      }
    }
    out += close;
  };
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      out += node.Scalar();
      return;
    case YAML::NodeType::Sequence:
      return items('[', ']', 1);
    case YAML::NodeType::Map:
      return items('{', '}', 2);
    default:
      out += '~';
  }
}

std::string KeyText(const YamlNode& key) {
  // A text key is never cut, since it is compared with the known names.
  if (key.IsScalar()) return std::string(key.Scalar());
  std::string text;
  AppendFlow(key, text);
  if (text.size() > kLongestKeyText) text.replace(kLongestKeyText, std::string::npos, "...");
  return text;
}

// The keys of `record` that decoding did not ask for, by dotted path, in the file's order;
// records that it did ask for are searched in turn. Keys are unique in every mapping, so
// each record that decoding reads is searched once.
void FindUnknownKeys(const YamlNode& record, const KnownKeys& known, const std::string& path,
                     std::vector<UnknownKey>& unknown) {
  // A null record has no entries to search. The recursion follows `known` rather than the
  // document, so aliases that loop cannot make it endless.
  for (std::size_t i = 0; record.IsMap() && i < record.size(); ++i) {
    const YamlNode key = record.Child(2 * i);
    const std::string text = KeyText(key);
    const std::string dotted = path.empty() ? text : path + "." + text;
    // A key that is not text can match no setting, as Find compares scalars only. An unknown
    // record is listed once and its inner keys are not: under `log: {x: {y: 1}}` only "log.x" is
    // reported.
    if (!key.IsScalar() || !known.values.contains(text)) {
      const YAML::Mark mark = key.Mark();
      unknown.push_back({dotted, mark.line + 1, mark.column + 1});
    } else if (auto inner = known.records.find(text); inner != known.records.end()) {
      FindUnknownKeys(record.Child(2 * i + 1), inner->second, dotted, unknown);
    }
  }
}

// The list is built in full before the call, so every setting in it is read, and its key noted,
// even when an earlier one fails. The error returned is the first in list order, not in file
// order.
Status FirstError(std::initializer_list<Status> results) {
  for (const Status& result : results) {
    if (!result.ok()) return result;
  }
  return OkStatus();
}

Status Decode(const YamlNode& document, AppConfig& c, KnownKeys& known, EntryBudget& budget) {
  Result<Section> root_record = Section::Root(document, known, budget);
  if (!root_record.ok()) return root_record.error();
  const Section& root = *root_record;
  Result<Section> log = root.Record("log");
  Result<Section> server = root.Record("server");
  Result<Section> kubernetes = root.Record("kubernetes");
  Result<Section> controller = root.Record("controller");
  Result<Section> consul = root.Record("consul");
  Result<Section> watcher = root.Record("secret_watcher");
  Result<Section> election = root.Record("leader_election");
  Result<Section> metrics = root.Record("metrics");
  Result<Section> events = root.Record("events");
  // Each record has to be sound before it is dereferenced below; audit_logs waits for this too, as
  // it is read through `watcher`.
  for (const auto* section :
       {&log, &server, &kubernetes, &controller, &consul, &watcher, &election, &metrics, &events}) {
    if (!section->ok()) return section->error();
  }
  Result<Section> audit = watcher->Record("audit_logs");
  if (!audit.ok()) return audit.error();
  AuditLogsConfig& a = c.SecretWatcher.AuditLogs;
  LeaderElectionConfig& e = c.LeaderElection;
  return FirstError({
      log->Text("file", c.Log.File),
      log->Bool("use_stdout", c.Log.UseStdout),
      log->Bool("debug", c.Log.Debug),
      server->Text("ip", c.Server.IP),
      server->Int("port", c.Server.Port),
      kubernetes->Text("admin_config_path", c.Kubernetes.AdminConfigPath),
      kubernetes->Int("request_timeout", c.Kubernetes.RequestTimeout),
      controller->Int("event_handler_resync_period", c.Controller.EventHandlerResyncPeriod),
      controller->Int("config_map_request_interval", c.Controller.ConfigMapRequestInterval),
      controller->Int("patch_labels_attempts", c.Controller.PatchLabelsAttempts),
      controller->TextList("protected_taint_keys", c.Controller.ProtectedTaintKeys),
      root.Text("manifest_repository", c.ManifestRepository),
      consul->Text("address", c.Consul.Address),
      consul->Text("token", c.Consul.Token),
      consul->Text("datacenter", c.Consul.Datacenter),
      consul->Int("request_timeout", c.Consul.RequestTimeout),
      consul->Int("connect_timeout", c.Consul.ConnectTimeout),
      watcher->Int("event_handler_resync_period", c.SecretWatcher.EventHandlerResyncPeriod),
      audit->Bool("enabled", a.Enabled),
      audit->Text("secret_name", a.SecretName),
      audit->Text("fluent_bit_template_path", a.FluentBitTemplatePath),
      audit->Text("fluent_bit_config_path", a.FluentBitConfigPath),
      audit->Text("ca_cert_file_path", a.CACertFilePath),
      election->Bool("enabled", e.Enabled),
      election->Text("lease_namespace", e.LeaseNamespace),
      election->Text("lease_name", e.LeaseName),
      election->Text("identity", e.Identity),
      election->Int("lease_duration", e.LeaseDuration),
      election->Int("renew_deadline", e.RenewDeadline),
      election->Int("retry_period", e.RetryPeriod),
      metrics->Bool("enabled", c.Metrics.Enabled),
      metrics->Text("ip", c.Metrics.IP),
      metrics->Int("port", c.Metrics.Port),
      events->Bool("enabled", c.Events.Enabled),
  });
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so the last stays zero and a cut name is still
  // terminated.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

void DefaultInt(std::int64_t& value, std::int64_t fallback) {
  // Zero and negative values count as unset: `port: 0` and `port: -1` both end up as the default.
  if (value <= 0) value = fallback;
}
void DefaultText(std::string& value, const char* fallback) {
  if (value.empty()) value = fallback;
}

void ApplyDefaults(AppConfig& c) {
  DefaultInt(c.Controller.EventHandlerResyncPeriod, 30);
  DefaultInt(c.Controller.ConfigMapRequestInterval, 10);
  DefaultInt(c.Controller.PatchLabelsAttempts, 5);
  DefaultInt(c.Server.Port, 63206);
  DefaultInt(c.Kubernetes.RequestTimeout, 30);
  DefaultInt(c.SecretWatcher.EventHandlerResyncPeriod, 120);
  DefaultInt(c.Consul.RequestTimeout, consul::kDefaultRequestTimeout);
  DefaultInt(c.Consul.ConnectTimeout, consul::kDefaultConnectTimeout);
  DefaultInt(c.Metrics.Port, 63207);
  DefaultText(c.Server.IP, "0.0.0.0");
  DefaultText(c.Metrics.IP, "127.0.0.1");
  DefaultText(c.Kubernetes.AdminConfigPath, "/etc/kubernetes/admin.conf");
  DefaultText(c.SecretWatcher.AuditLogs.FluentBitConfigPath,
              "/etc/fluent-bit/fluent-bit-audit-logs.conf");
  DefaultText(c.SecretWatcher.AuditLogs.CACertFilePath, "/etc/fluent-bit/audit-logs-ca.crt");
  DefaultText(c.LeaderElection.LeaseNamespace, "kube-system");
  DefaultText(c.LeaderElection.LeaseName, "norvane");
  // May stay empty if the host name cannot be read; Validate refuses that when election is on.
  if (c.LeaderElection.Identity.empty()) c.LeaderElection.Identity = HostName();
}

// Only a block that is switched on is checked: one that is off changes nothing.
Status Validate(const LeaderElectionConfig& e) {
  if (!e.Enabled) return OkStatus();
  const std::pair<const char*, std::int64_t> durations[] = {
      {"lease_duration", e.LeaseDuration},
      {"renew_deadline", e.RenewDeadline},
      {"retry_period", e.RetryPeriod},
  };
  for (const auto& [key, seconds] : durations) {
    if (seconds <= 0) {
      return Error(fmt::format("leader_election.{} must be a positive number of seconds, not {}",
                               key, seconds));
    }
    // A Lease holds whole seconds in an int32; a longer wait leaves a cluster without work.
    if (seconds > kLongestLeaderElectionSeconds) {
      return Error(fmt::format("leader_election.{} must be at most {} seconds, not {}", key,
                               kLongestLeaderElectionSeconds, seconds));
    }
  }
  // Together the two tests demand retry_period < renew_deadline < lease_duration, and equal values
  // fail: 15, 10 and 2 for lease, renewal and retry pass, 15, 15 and 2 do not.
  if (e.RenewDeadline >= e.LeaseDuration) {
    return Error(fmt::format(
        "leader_election.renew_deadline ({}) must be less than leader_election.lease_duration ({})",
        e.RenewDeadline, e.LeaseDuration));
  }
  if (e.RetryPeriod >= e.RenewDeadline) {
    return Error(fmt::format(
        "leader_election.retry_period ({}) must be less than leader_election.renew_deadline ({})",
        e.RetryPeriod, e.RenewDeadline));
  }
  if (e.Identity.empty())
    return Error("leader_election.identity is empty and the host has no name");
  return OkStatus();
}

Status Validate(const MetricsConfig& m) {
  // No lower bound is needed: ApplyDefaults has replaced zero and negative ports.
  if (!m.Enabled || m.Port <= 65535) return OkStatus();
  return Error(fmt::format("metrics.port must be at most 65535, not {}", m.Port));
}

// One line of the plain text logger: "YYYY/MM/DD HH:MM:SS <text>\n" on standard error.
void PrintLine(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = std::string(stamp, n) + text + "\n";
  // write may take only part of the line, so the rest is offered again. A signal before any byte
  // is written leads to a retry; another failure drops the line quietly, so logging never fails
  // the load.
  for (std::string_view rest = line; !rest.empty();) {
    ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

const AppConfig& Config() { return Published(); }

Result<AppConfig> DecodeConfig(std::string_view text, std::vector<UnknownKey>* unknown) {
  AppConfig decoded;
  try {
    // Without the refusal Find would take the first of two equal keys and the second would be
    // ignored without a word.
    const YamlTree tree = YamlTree::Load(text, DuplicateKeys::kRefuse);
    KnownKeys known;
    EntryBudget budget;
    Status status = Decode(tree.Root(), decoded, known, budget);
    if (!status.ok()) return Error::Wrap("failed to unmarshal config", status.error());
    std::vector<UnknownKey> found;
    // `known` is complete only now that Decode has asked for every setting.
    FindUnknownKeys(tree.Root(), known, "", found);
    for (const UnknownKey& key : found) decoded.UnknownKeys.push_back(key.path);
    // The caller gets the list with places, the configuration the paths alone. It is set before
    // validation, so it is filled even when Validate then fails, but left alone when decoding
    // fails.
    if (unknown != nullptr) *unknown = std::move(found);
  } catch (const YAML::Exception& e) {
    // Parser errors and an overspent EntryBudget both arrive here, with their place already in the
    // message.
    return Error::Wrap("failed to unmarshal config", Error(e.what()));
  }
  ApplyDefaults(decoded);
  for (const Status& valid : {Validate(decoded.LeaderElection), Validate(decoded.Metrics)}) {
    if (!valid.ok()) return Error::Wrap("invalid config", valid.error());
  }
  return decoded;
}

Status InitFromFile(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return Error::Wrap("failed to open file", text.error());
  Result<AppConfig> decoded = DecodeConfig(*text);
  if (!decoded.ok()) return decoded.error();
  // Reached only after decoding and validation succeed, so a file that cannot be read or is
  // invalid leaves the earlier configuration in force.
  Published() = std::move(decoded).value();
  PrintLine("Config loaded from: " + path);
  return OkStatus();
}

}  // namespace norvane::config
