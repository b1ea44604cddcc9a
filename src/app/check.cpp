/*
 * Turns a configuration file and labels and taints documents into a sorted list of problems, each
 * tied to a line and column. One Checker gathers them: the configuration goes first, because its
 * store selects the form of the documents and its protected keys decide which taints count as
 * service taints. Each document is decoded with that store's decoder and, if this succeeds, walked
 * again as a YAML tree that has the marks of its keys and values. The walk also records which
 * group names which node, so the search for nodes in several groups waits for the last document.
 */
#include "app/check.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <utility>

#include "app/refusals.h"
#include "app/terminal_text.h"
#include "base/files.h"
#include "base/utf8.h"
#include "common/documents.h"
#include "common/yaml_tree.h"
#include "config/config.h"
#include "kube/validation.h"
#include "manifests/registry.h"
#include "nodes/service_keys.h"

namespace norvane::app {
namespace {

using manifests::StorageKind;

// The API server refuses a ConfigMap whose data exceed 1 MiB; Consul refuses a value over
// 512 KiB unless its kv_max_value_size is raised. A configuration file is held to the larger.
constexpr std::size_t kConfigMapLimit = 1 << 20;
constexpr std::size_t kConsulValueLimit = 512 << 10;

// Counted from 1, so a default Place is 1:1, which stands for the whole file.
struct Place {
  int line = 1;
  int column = 1;
};

// yaml-cpp counts lines and columns from 0. A null mark holds -1 in both, which the addition would
// turn into 0:0, so it becomes 1:1 instead.
Place PlaceOf(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return {mark.line + 1, mark.column + 1};
}

// The place and text of a decoding failure in the reader's form
// "yaml-cpp: error at line L, column C: text".
std::pair<Place, std::string> SplitReaderError(const std::string& message) {
  const std::string_view at = "yaml-cpp: error at line ";
  const std::size_t start = message.find(at);
  Place place;
  if (start == std::string::npos) return {place, message};
  int consumed = 0;
  // %n does not count towards sscanf's result, so 2 means that both numbers were read, while
  // consumed stays 0 unless the colon after the column matched too. For "5, column 5: nodes: ..."
  // it becomes 13, the length up to "nodes".
  if (std::sscanf(message.c_str() + start + at.size(), "%d, column %d: %n", &place.line,
                  &place.column, &consumed) != 2 ||
      consumed == 0) {
    // A fresh Place, since a partial match may already have written the line into the other one.
    return {Place{}, message};
  }
  return {place, message.substr(0, start) + message.substr(start + at.size() + consumed)};
}

// Why a file cannot be checked: "cannot open: <reason>" or "cannot read: <reason>", the
// problem's line naming the file already.
std::string FileProblem(const Error& error) {
  // The first word of the message serves as the verb. Without a cause the whole message is given
  // as the reason.
  const std::string& message = error.message();
  const std::string reason = error.cause() ? error.cause()->message() : message;
  return "cannot " + message.substr(0, message.find(' ')) + ": " + reason;
}

// The place of the first byte that makes the text no UTF-8 text (a NUL byte included).
std::optional<std::pair<Place, std::string>> BinaryAt(std::string_view text) {
  // Columns count characters while the reported offset counts bytes from 0: a two-byte sequence
  // moves the column by one and the offset by two.
  Place place;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (c >= 0x80) length = Utf8SequenceLength(text, i);
    // A length of 0 marks a byte that starts no valid sequence. It has to end the scan here, as
    // adding it to i would never advance.
    if (c == 0 || length == 0) {
      return std::make_pair(place, fmt::format("not UTF-8 text: byte 0x{:02x} at offset {}", c, i));
    }
    if (c == '\n') {
      ++place.line;
      place.column = 1;
    } else {
      ++place.column;
    }
    i += length;
  }
  return std::nullopt;
}

// The place of a dotted path's key in a configuration document, or 1:1.
Place LocateSetting(const YAML::Node& root, std::string_view path) {
  // Descends one key per part of the path and remembers the place of the last key found. For
  // "server.port" with no port in the file, the result is the place of "server"; an empty path
  // gives 1:1.
  YAML::Node node = root;
  Place place;
  while (!path.empty()) {
    const std::size_t dot = path.find('.');
    const std::string_view key = path.substr(0, dot);
    if (!node.IsMap()) return place;
    bool found = false;
    for (const auto& entry : node) {
      if (entry.first.IsScalar() && entry.first.Scalar() == key) {
        place = PlaceOf(entry.first.Mark());
        // Assigning a yaml-cpp node also redirects the node it replaces, so this walk alters the
        // tree passed as root. Locate parses a new tree for each lookup and must not share one
        // between lookups.
        node = entry.second;
        found = true;
        break;
      }
    }
    if (!found) return place;
    path = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  }
  return place;
}

// Adds the quotes only; FormatProblem escapes the finished line.
std::string Quote(std::string_view text) { return fmt::format("\"{}\"", text); }

// Collects the problems of one run. Call Config before Labels and Taints, which use the protected
// keys it sets, and Finish after them, once the members of all groups are known.
class Checker {
 public:
  void Config(const std::string& path) {
    Result<std::string> text = Read(path, kConfigMapLimit);
    if (!text.ok()) return;
    std::vector<config::UnknownKey> unknown;
    Result<config::AppConfig> decoded = config::DecodeConfig(*text, &unknown);
    // These warnings come before the result is looked at, so keys the decoder noted are reported
    // even when decoding fails.
    for (const config::UnknownKey& key : unknown) {
      Warn(path, {key.line, key.column},
           "unknown setting " + Quote(key.path) + ": the daemon ignores it");
    }
    if (!decoded.ok()) {
      const std::string& message = decoded.error().message();
      if (message.find("yaml-cpp: error at line ") != std::string::npos) {
        auto [place, rest] = SplitReaderError(message);
        Fail(path, place, rest);
        return;
      }
      // A failed check of the settings starts its cause with the setting's dotted path.
      const std::string cause = decoded.error().cause() ? decoded.error().cause()->message() : "";
      // The cause "leader_election.retry_period (99) must be less than ..." is cut at its first
      // space, and the remaining path is looked up in the text. Without a cause the path is empty
      // and the place is 1:1.
      Fail(path, Locate(*text, cause.substr(0, cause.find(' '))), message);
      return;
    }
    const config::AppConfig& c = *decoded;
    // An unknown store leaves configured_store_ empty and the remaining settings are still
    // checked, so one run can report several of them.
    if (Result<StorageKind> kind = manifests::ParseStorageKind(c.ManifestRepository); kind.ok()) {
      configured_store_ = *kind;
    } else {
      Fail(path, Locate(*text, "manifest_repository"), kind.error().message());
    }
    if (c.Server.Port > 65535) {
      Fail(path, Locate(*text, "server.port"),
           fmt::format("server.port must be at most 65535, not {}", c.Server.Port));
    }
    const config::AuditLogsConfig& audit = c.SecretWatcher.AuditLogs;
    // Both audit log problems are placed at the enabled key, since the empty setting may not
    // appear in the file at all.
    if (audit.Enabled && audit.SecretName.empty()) {
      Fail(path, Locate(*text, "secret_watcher.audit_logs.enabled"),
           "secret_watcher.audit_logs.secret_name is empty: no Secret would be watched");
    }
    if (audit.Enabled && audit.FluentBitTemplatePath.empty()) {
      Fail(path, Locate(*text, "secret_watcher.audit_logs.enabled"),
           "secret_watcher.audit_logs.fluent_bit_template_path is empty: every reconfiguration "
           "would fail");
    }
    // Reached only when the configuration decodes. After an earlier return the documents are
    // checked with a default ServiceTaintKeys, without the configured protected keys.
    service_taints_ = nodes::ServiceTaintKeys(c.Controller.ProtectedTaintKeys);
  }

  // Empty without a configuration, and also when it could not be read or decoded or names an
  // unknown store.
  std::optional<StorageKind> ConfiguredStore() const { return configured_store_; }

  // The two decoders return different types, so the lambda reduces both to a Status. The decoded
  // state is dropped, because the checks need the places that only the tree has.
  void Labels(const std::string& path, StorageKind kind) {
    Document(path, kind, &Checker::LabelsRecord, [kind](std::string_view text) {
      return kind == StorageKind::kKeyValue ? Outcome(DecodeNodegroupLabelsState(text))
                                            : Outcome(DecodeLabelsState(text));
    });
  }

  void Taints(const std::string& path, StorageKind kind) {
    Document(path, kind, &Checker::TaintsRecord, [kind](std::string_view text) {
      return kind == StorageKind::kKeyValue ? Outcome(DecodeNodegroupTaintsState(text))
                                            : Outcome(DecodeTaintsState(text));
    });
  }

  // Reports the nodes that several groups of one kind name.
  void Finish() {
    // Labels and taints are compared separately: a node may be in one labels group and in a
    // differently named taints group without a conflict.
    DoubleMembers(label_members_, "labels");
    DoubleMembers(taint_members_, "taints");
  }

  // Moves the list out, hence callable only on a Checker that is being given up.
  std::vector<Problem> Problems() && { return std::move(problems_); }

 private:
  struct Member {
    std::string group;
    std::string file;
    Place place;
  };
  using Members = std::map<std::string, std::vector<Member>>;  // by node name

  using RecordCheck = void (Checker::*)(const std::string&, const std::string&, const YamlNode&,
                                        Place);

  template <typename T>
  static Status Outcome(const Result<T>& decoded) {
    if (!decoded.ok()) return decoded.error();
    return OkStatus();
  }

  // Reads, decodes with the store's own decoder and then checks each group's record.
  template <typename Decode>
  void Document(const std::string& path, StorageKind kind, RecordCheck check, Decode decode) {
    const bool kv = kind == StorageKind::kKeyValue;
    Result<std::string> text = Read(path, kv ? kConsulValueLimit : kConfigMapLimit);
    if (!text.ok()) return;
    // Runs before the decoder so that a bad byte is reported with its own place and offset.
    if (auto binary = BinaryAt(*text)) {
      Fail(path, binary->first, binary->second);
      return;
    }
    // A document that does not decode yields this one error and no members, so its groups take no
    // part in the search for shared nodes.
    if (Status decoded = decode(*text); !decoded.ok()) {
      auto [place, rest] = SplitReaderError(decoded.error().message());
      Fail(path, place, rest);
      return;
    }
    // The text decodes, so its shape is right and its size within the decoder's bound.
    const YamlTree tree = YamlTree::Load(*text);
    const YamlNode root = tree.Root();
    // A stored value is a single record without a group key, so the group comes from the file name
    // and problems of the whole group are placed at 1:1.
    if (kv) {
      (this->*check)(path, GroupOfFile(path), root, {});
      return;
    }
    // An empty labels document passes without a word; an empty taints document gets a warning
    // because of what it does to the nodes' taints.
    if (!root.IsMap() || root.size() == 0) {
      if (check == &Checker::TaintsRecord) {
        Warn(path, {}, "no node group: every node would keep only its service taints");
      }
      return;
    }
    std::set<std::string_view> seen;
    // Children of a mapping alternate between key and value while size() counts pairs: pair 1 is
    // Child(2) and Child(3). Sequences are indexed plainly.
    for (std::size_t i = 0; i < root.size(); ++i) {
      const YamlNode key = root.Child(2 * i);
      if (!seen.insert(key.Scalar()).second) {
        Warn(path, PlaceOf(key.Mark()),
             "group " + Quote(key.Scalar()) + " is listed again: only the first is used");
        continue;
      }
      (this->*check)(path, std::string(key.Scalar()), root.Child(2 * i + 1), PlaceOf(key.Mark()));
    }
  }

  // Checks one group's labels, then its nodes. The conditions form one chain, so a label yields at
  // most one problem. The order matters: a repeated key is reported as such and its value is not
  // judged, and a service label is not held to the key and value rules.
  void LabelsRecord(const std::string& path, const std::string& group, const YamlNode& record,
                    Place at) {
    const YamlNode labels = Field(record, "labels");
    std::set<std::string_view> seen;
    for (std::size_t i = 0; labels.IsMap() && i < labels.size(); ++i) {
      const YamlNode key = labels.Child(2 * i);
      const YamlNode value = labels.Child(2 * i + 1);
      const std::string_view name = key.Scalar();
      const Place place = PlaceOf(key.Mark());
      if (!seen.insert(name).second) {
        Warn(path, place, "label " + Quote(name) + " is listed again: only the first is used");
      } else if (nodes::IsServiceLabel(name)) {
        Warn(path, place,
             "label " + Quote(name) + " is managed by Kubernetes: the daemon never changes it");
      } else if (auto why = LabelKeyRefusal(name)) {
        Fail(path, place, *why);
      } else if (value.IsNull()) {
        Warn(path, place,
             "label " + Quote(name) +
                 " has no value, which sets it to the empty text; "
                 "\"_null\" removes it");
      } else if (value.Scalar() == "null") {
        Warn(path, PlaceOf(value.Mark()),
             "label " + Quote(name) + ": the value \"null\" removes the label, as \"_null\" does");
      } else if (value.Scalar() != "_null") {
        // The marker "_null" never gets here. It starts with an underscore, which the rule for
        // label values would refuse.
        if (auto why = LabelValueRefusal(name, value.Scalar())) {
          Fail(path, PlaceOf(value.Mark()), *why);
        }
      }
    }
    Nodes(path, group, record, at, label_members_);
  }

  // Checks one group's taints, then its nodes. Unlike for labels, the key, value and effect checks
  // are independent, so one taint can yield several problems.
  void TaintsRecord(const std::string& path, const std::string& group, const YamlNode& record,
                    Place at) {
    const YamlNode taints = Field(record, "taints");
    std::set<std::pair<std::string_view, std::string_view>> seen;
    for (std::size_t i = 0; taints.IsSequence() && i < taints.size(); ++i) {
      const YamlNode taint = taints.Child(i);
      const Place place = PlaceOf(taint.Mark());
      const YamlNode key = Field(taint, "key");
      const YamlNode value = Field(taint, "value");
      const YamlNode effect = Field(taint, "effect");
      const std::string_view name = key.Scalar();
      if (service_taints_.contains(name)) {
        Warn(path, PlaceOf(key.Mark()),
             "taint " + Quote(name) +
                 " is a service taint: the daemon keeps the node's own and ignores this one");
        // An ignored taint is neither checked further nor remembered as seen.
        continue;
      }
      if (auto why = TaintKeyRefusal(name)) {
        // A missing key has no place of its own, so the problem goes to the start of the taint.
        // The effect below is handled the same way.
        Fail(path, name.empty() ? place : PlaceOf(key.Mark()), *why);
      }
      if (auto why = TaintValueRefusal(name, value.Scalar())) {
        Fail(path, PlaceOf(value.Mark()), *why);
      }
      if (auto why = TaintEffectRefusal(name, effect.Scalar())) {
        Fail(path, effect.IsNull() ? place : PlaceOf(effect.Mark()), *why);
      }
      // A taint is identified by key and effect together: the same key with NoSchedule and with
      // NoExecute is no repetition, while d=a and d=b, both NoSchedule, are.
      if (!seen.insert({name, effect.Scalar()}).second) {
        Warn(path, place,
             fmt::format("taint \"{}:{}\" is listed again: the last value is used", name,
                         effect.Scalar()));
      }
    }
    Nodes(path, group, record, at, taint_members_);
  }

  void Nodes(const std::string& path, const std::string& group, const YamlNode& record, Place at,
             Members& members) {
    const YamlNode nodes = Field(record, "nodes");
    if (!nodes.IsMap() || nodes.size() == 0) {
      Warn(path, at, "group " + Quote(group) + " names no nodes");
      return;
    }
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const YamlNode key = nodes.Child(2 * i);
      const std::string_view name = key.Scalar();
      const Place place = PlaceOf(key.Mark());
      if (!seen.insert(name).second) {
        Warn(path, place, "node " + Quote(name) + " is listed again in group " + Quote(group));
        // Skipping the repeated entry keeps one record from adding the same node twice, which
        // DoubleMembers would take for two groups.
        continue;
      }
      // Only a warning, and the name is still recorded as a member below.
      if (auto why = kube::CheckDNSSubdomain(name)) {
        Warn(path, place, "node " + Quote(name) + " cannot be the name of a Node: it " + *why);
      }
      members[std::string(name)].push_back({group, path, place});
    }
  }

  // The handlers take the first group in name order that names a node.
  void DoubleMembers(const Members& members, const char* kind) {
    for (const auto& [node, in] : members) {
      if (in.size() < 2) continue;
      // The entry with the smallest group name wins, whatever the order of files and lines. With
      // w1 in "b" and then in "a", "a" is used and the error is placed at the entry in "b". Three
      // groups naming a node give two errors.
      const Member& used = *std::min_element(
          in.begin(), in.end(), [](const Member& a, const Member& b) { return a.group < b.group; });
      for (const Member& member : in) {
        // Compared by address, so that just the winning entry is left out.
        if (&member == &used) continue;
        Fail(member.file, member.place,
             fmt::format("node \"{}\" is named by groups \"{}\" and \"{}\": the daemon applies "
                         "only the {} of \"{}\"",
                         node, used.group, member.group, kind, used.group));
      }
    }
  }

  // Gives a null node for a missing key and for a record that is no mapping, such as the empty
  // value of "gpu:", so callers need no check of their own.
  static YamlNode Field(const YamlNode& record, std::string_view key) {
    return record.IsMap() ? record.Find(key).value_or(YamlNode()) : YamlNode();
  }

  // A stored value's group is the last part of its key: here the file's name, without the
  // extension.
  static std::string GroupOfFile(const std::string& path) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole path.
    std::string name = path.substr(path.rfind('/') + 1);
    for (const char* extension : {".yaml", ".yml"}) {
      const std::string_view ext = extension;
      // A file named just ".yaml" keeps its name, as the group would otherwise be empty. One
      // extension at most is removed: "a.yml.yaml" becomes "a.yml".
      if (name.size() > ext.size() && name.ends_with(ext)) {
        name.resize(name.size() - ext.size());
        break;
      }
    }
    return name;
  }

  // Records the failure itself, so callers just return when the result is not ok.
  Result<std::string> Read(const std::string& path, std::size_t limit) {
    Result<std::string> text = ReadFile(path, limit);
    if (!text.ok()) Fail(path, {}, FileProblem(text.error()));
    return text;
  }

  // Parses the text again only to find a place; if that throws, the problem is still reported, at
  // 1:1.
  static Place Locate(const std::string& text, std::string_view setting) {
    try {
      return LocateSetting(YAML::Load(text), setting);
    } catch (const YAML::Exception&) {
      return {};
    }
  }

  // An error makes the exit status 1; a warning, recorded by Warn, does not affect it.
  void Fail(const std::string& file, Place at, std::string text) {
    problems_.push_back({file, at.line, at.column, true, std::move(text)});
  }
  void Warn(const std::string& file, Place at, std::string text) {
    problems_.push_back({file, at.line, at.column, false, std::move(text)});
  }

  std::vector<Problem> problems_;
  std::optional<StorageKind> configured_store_;
  nodes::ServiceTaintKeys service_taints_;
  Members label_members_;
  Members taint_members_;
};

}  // namespace

// The whole line is escaped, the file name included, since names and values from YAML can hold
// control characters.
std::string FormatProblem(const Problem& p) {
  return EscapeForTerminal(fmt::format("{}:{}:{}: {}: {}", p.file, p.line, p.column,
                                       p.error ? "error" : "warning", p.text));
}

std::vector<Problem> Check(const CheckOptions& options) {
  Checker checker;
  if (!options.config.empty()) checker.Config(options.config);
  StorageKind kind = checker.ConfiguredStore().value_or(StorageKind::kConfigMap);
  // A store given in the options wins over the configuration's. One that does not parse, as when
  // it is empty, leaves the kind as it was.
  if (Result<StorageKind> chosen = manifests::ParseStorageKind(options.store); chosen.ok()) {
    kind = *chosen;
  }
  for (const std::string& path : options.labels) checker.Labels(path, kind);
  for (const std::string& path : options.taints) checker.Taints(path, kind);
  checker.Finish();
  std::vector<Problem> problems = std::move(checker).Problems();
  // By file in the order given, then by place; the same problem once (aliases repeat it).
  std::vector<std::string> order = {options.config};
  order.insert(order.end(), options.labels.begin(), options.labels.end());
  order.insert(order.end(), options.taints.begin(), options.taints.end());
  // Ranks a file by its first position in the order, then by line and column.
  auto rank = [&](const Problem& p) {
    return std::make_tuple(std::find(order.begin(), order.end(), p.file) - order.begin(), p.line,
                           p.column);
  };
  // The sort moves what Finish found last in among the other problems of the same file. Being
  // stable, it keeps problems at one place in the order they were found.
  std::stable_sort(problems.begin(), problems.end(),
                   [&](const Problem& a, const Problem& b) { return rank(a) < rank(b); });
  // std::unique removes only equal neighbours, so it has to follow the sort.
  problems.erase(std::unique(problems.begin(), problems.end()), problems.end());
  return problems;
}

int RunCheck(const CheckOptions& options, std::ostream& out, std::ostream& err) {
  if (options.config.empty() && options.labels.empty() && options.taints.empty()) {
    err << "nothing to check: give --config, --labels or --taints\n";
    return 2;
  }
  const std::vector<Problem> problems = Check(options);
  std::size_t errors = 0;
  for (const Problem& problem : problems) {
    out << FormatProblem(problem) << '\n';
    errors += problem.error ? 1 : 0;
  }
  // Flushed before the summary is written, so that the summary comes last when both streams share
  // a terminal.
  out.flush();
  err << fmt::format("{} error(s), {} warning(s)\n", errors, problems.size() - errors);
  return errors == 0 ? 0 : 1;
}

}  // namespace norvane::app
