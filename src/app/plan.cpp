/*
 * Works out what the daemon's desired labels and taints would change on each node, and prints it
 * without writing to the cluster. RunPlan loads the config, wraps the Kubernetes client so that
 * writes fail, reads both desired states and the nodes, and has PlanNode compare them node by
 * node. PlanNode also records the values the API server would refuse. The plans are then sorted
 * and rendered as a table or as JSON, and the exit status tells whether a node would change.
 */
#include "app/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>

#include "app/refusals.h"
#include "app/storage.h"
#include "app/terminal_text.h"
#include "base/files.h"
#include "config/config.h"
#include "env/env.h"
#include "kube/list_nodes.h"
#include "log/logger.h"
#include "manifests/registry.h"
#include "nodes/labels.h"
#include "nodes/taints.h"

namespace norvane::app {
namespace {

// The plan's client: reads go through, every write is refused before it is sent.
class ReadOnlyClient final : public kube::Client {
 public:
  explicit ReadOnlyClient(std::shared_ptr<kube::Client> inner) : inner_(std::move(inner)) {}

  Result<std::string> Get(std::string_view path) override { return inner_->Get(path); }
  Result<std::string> Patch(std::string_view, kube::PatchType, std::string_view) override {
    return Refused();
  }
  Result<std::string> Put(std::string_view, std::string_view) override { return Refused(); }
  Result<std::string> Post(std::string_view, std::string_view) override { return Refused(); }
  Status Watch(std::string_view path, const std::function<void(std::string_view)>& on_line,
               const StopSignal& stop) override {
    return inner_->Watch(path, on_line, stop);
  }

 private:
  // An error, not a silent success, so code that tries to write learns that nothing was sent.
  static Error Refused() { return Error("plan writes nothing"); }
  std::shared_ptr<kube::Client> inner_;
};

std::vector<Taint> TaintsOf(const kube::Node& node) {
  std::vector<Taint> taints;
  for (const kube::NodeTaint& taint : node.Taints) {
    taints.push_back({taint.Key, taint.Value, taint.Effect});
  }
  return taints;
}

// key=value:Effect, as kubectl writes a taint.
std::string TaintText(const Taint& taint) {
  // An empty value drops the equals sign as well: "gpu:NoSchedule", against "gpu=a100:NoSchedule".
  return taint.Value.empty() ? taint.Key + ":" + taint.Effect
                             : taint.Key + "=" + taint.Value + ":" + taint.Effect;
}

std::string TaintsText(const std::vector<Taint>& taints) {
  std::string text;
  for (const Taint& taint : taints) text += (text.empty() ? "" : ",") + TaintText(taint);
  // "[]" stands for a list that is empty, so a removal of the last taint reads "a:NoSchedule ->
  // []"; "=" in the table means no change.
  return text.empty() ? "[]" : text;
}

std::string GroupText(const NodePlan& plan) {
  auto name = [](const std::string* group) { return group ? *group : std::string("-"); };
  // The pointer comparison also covers two nulls, which print as "-". Equal names print once; a
  // node whose labels group is "web" and which has no taints group prints "web/-".
  if (plan.labels_group == plan.taints_group ||
      (plan.labels_group && plan.taints_group && *plan.labels_group == *plan.taints_group)) {
    return name(plan.labels_group);
  }
  return name(plan.labels_group) + "/" + name(plan.taints_group);
}

std::string LabelsText(const NodePlan& plan) {
  // Adding a=1, changing b from 1 to 2 and removing c gives "+a=1 ~b=1->2 -c".
  std::vector<std::string> parts;
  for (const auto& [key, value] : plan.add) parts.push_back("+" + key + "=" + value);
  for (const auto& [key, values] : plan.change) {
    parts.push_back("~" + key + "=" + values.first + "->" + values.second);
  }
  for (const std::string& key : plan.remove) parts.push_back("-" + key);
  return parts.empty() ? "=" : fmt::format("{}", fmt::join(parts, " "));
}

nlohmann::json TaintsJson(const std::vector<Taint>& taints) {
  // Made an array explicitly: a default json value is null, and an empty taint list must print as
  // [].
  nlohmann::json list = nlohmann::json::array();
  for (const Taint& taint : taints) {
    list.push_back({{"key", taint.Key}, {"value", taint.Value}, {"effect", taint.Effect}});
  }
  return list;
}

nlohmann::json GroupJson(const std::string* group) {
  return group ? nlohmann::json(*group) : nlohmann::json(nullptr);
}

// The server checks the object that a write leaves: the labels set and the whole new taint
// list, not the labels removed.
void FindRefusals(NodePlan& plan) {
  auto label = [&](const std::string& key, const std::string& value) {
    // The value is checked only when the key passes, so a label gives at most one reason. Taints
    // below are checked on key, value and effect alike and can give three.
    std::optional<std::string> why = LabelKeyRefusal(key);
    if (!why) why = LabelValueRefusal(key, value);
    if (why) plan.labels_refused.push_back(std::move(*why));
  };
  for (const auto& [key, value] : plan.add) label(key, value);
  // `second` is the value after the change; the one being replaced is not part of the object the
  // write leaves.
  for (const auto& [key, values] : plan.change) label(key, values.second);
  // With the taints unchanged there is no taint write to refuse, so taints the node already
  // carries are not reported.
  if (!plan.TaintsChange()) return;
  for (const Taint& taint : plan.taints_after) {
    for (auto why : {TaintKeyRefusal(taint.Key), TaintValueRefusal(taint.Key, taint.Value),
                     TaintEffectRefusal(taint.Key, taint.Effect)}) {
      if (why) plan.taints_refused.push_back(std::move(*why));
    }
  }
}

// A cell of the table, marked when the server would refuse its write.
std::string Marked(const std::vector<std::string>& refused, const std::string& cell) {
  // The mark becomes part of the cell before the column widths are measured, so marked rows stay
  // aligned.
  return refused.empty() ? cell : "!" + cell;
}

// Gives the exit status 1, kept apart from RunPlan's 0 for no change and 2 for changes. The
// message is escaped because it can carry text from files or servers.
int Fail(std::ostream& err, const std::string& message) {
  err << "norvane plan: " << EscapeForTerminal(message) << '\n';
  return 1;
}

}  // namespace

// The plan keeps pointers to the group names instead of copies, so `labels` and `taints` must
// outlive it. A node in no labels group keeps its labels as they are, but a node in no taints
// group is still compared, against an empty list, and can lose taints.
NodePlan PlanNode(const kube::Node& node, const LabelsState& labels, const TaintsState& taints,
                  const nodes::ServiceTaintKeys& serviceTaintKeys) {
  NodePlan plan;
  plan.node = node.Metadata.Name;
  if (const auto* group = GroupNaming(labels, plan.node)) {
    plan.labels_group = &group->first;
    const kube::StringMap& current = node.Metadata.Labels;
    // The diff holds new values, with "null" for a removal. For a node with a=1 and b=2, a diff of
    // a=3, c=4, b=null and d=null becomes a change of a from 1 to 3, an addition of c and a
    // removal of b; d is dropped.
    for (const auto& [key, value] : nodes::calculateLabelsDiff(current, group->second.Labels)) {
      const auto carried = current.find(key);
      // A removal of a label the node does not carry is sent but changes nothing.
      if (value == "null") {
        if (carried != current.end()) plan.remove.push_back(key);
      } else if (carried == current.end()) {
        plan.add.emplace(key, value);
      } else {
        plan.change.emplace(key, std::make_pair(std::string(carried->second), value));
      }
    }
  }
  static const std::vector<Taint> kNoTaints;
  const auto* group = GroupNaming(taints, plan.node);
  if (group) plan.taints_group = &group->first;
  plan.taints_before = TaintsOf(node);
  plan.taints_after = nodes::calculateTaintsDiff(
      plan.taints_before, group ? group->second.Taints : kNoTaints, serviceTaintKeys);
  // Comes last, as it reads the additions, changes and taint lists filled in above.
  FindRefusals(plan);
  return plan;
}

std::string PlanText(const std::vector<NodePlan>& plans, std::size_t unchanged) {
  // The header is a row like the others, so its words set the minimum column widths.
  std::vector<std::array<std::string, 4>> rows = {{"NODE", "GROUP", "LABELS", "TAINTS"}};
  for (const NodePlan& plan : plans) {
    const std::string taints = plan.TaintsChange() ? TaintsText(plan.taints_before) + " -> " +
                                                         TaintsText(plan.taints_after)
                                                   : "=";
    rows.push_back({EscapeForTerminal(plan.node), EscapeForTerminal(GroupText(plan)),
                    Marked(plan.labels_refused, EscapeForTerminal(LabelsText(plan))),
                    Marked(plan.taints_refused, EscapeForTerminal(taints))});
  }
  // Three widths for four columns: the last one is not padded, which avoids trailing spaces.
  std::array<std::size_t, 3> width{};
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < width.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string text;
  // With no plans the header is left out too, and the summary line is the whole text.
  if (!plans.empty()) {
    for (const auto& row : rows) {
      text += fmt::format("{:<{}}  {:<{}}  {:<{}}  {}\n", row[0], width[0], row[1], width[1],
                          row[2], width[2], row[3]);
    }
  }
  for (const NodePlan& plan : plans) {
    // The reasons follow the table, node by node, labels before taints; the address of the list
    // tells which kind it is.
    for (const auto* refused : {&plan.labels_refused, &plan.taints_refused}) {
      for (const std::string& why : *refused) {
        text += fmt::format(
            "! {}: the API server would refuse the {}: {}\n", EscapeForTerminal(plan.node),
            refused == &plan.labels_refused ? "labels" : "taints", EscapeForTerminal(why));
      }
    }
  }
  // Counted, not taken from the size, because `plans` also holds unchanged nodes when all were
  // asked for. `unchanged` comes from the caller, since such nodes may be absent from `plans`.
  const std::size_t changed =
      std::count_if(plans.begin(), plans.end(), [](const NodePlan& p) { return p.Changes(); });
  text += fmt::format("{} node(s) to change, {} unchanged\n", changed, unchanged);
  return text;
}

std::string PlanJson(const std::vector<NodePlan>& plans, std::size_t unchanged) {
  nlohmann::json nodes = nlohmann::json::array();
  std::size_t changed = 0;
  for (const NodePlan& plan : plans) {
    changed += plan.Changes() ? 1 : 0;
    // Starts as an object so that a node without changed labels prints {} and not null.
    nlohmann::json change = nlohmann::json::object();
    for (const auto& [key, values] : plan.change) {
      change[key] = {{"from", values.first}, {"to", values.second}};
    }
    nodes.push_back({
        {"name", plan.node},
        {"changes", plan.Changes()},
        {"labelsGroup", GroupJson(plan.labels_group)},
        {"taintsGroup", GroupJson(plan.taints_group)},
        {"labels",
         {{"add", plan.add},
          {"change", change},
          {"remove", plan.remove},
          {"refused", plan.labels_refused}}},
        {"taints",
         {{"changes", plan.TaintsChange()},
          {"before", TaintsJson(plan.taints_before)},
          {"after", TaintsJson(plan.taints_after)},
          {"refused", plan.taints_refused}}},
    });
  }
  // The replace handler puts a replacement character in place of invalid UTF-8, where the default
  // handler would throw.
  const nlohmann::json document = {
      {"changed", changed}, {"unchanged", unchanged}, {"nodes", nodes}};
  // In ASCII: JSON's own escapes keep DEL and the C1 controls from the terminal too.
  return document.dump(2, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
}

int RunPlan(const PlanOptions& options, std::ostream& out, std::ostream& err) {
  Result<std::string> text = ReadFile(options.config);
  if (!text.ok()) {
    return Fail(err, "config file " + options.config + " can't be read: " + text.error().message());
  }
  Result<config::AppConfig> decoded = config::DecodeConfig(*text);
  if (!decoded.ok()) return Fail(err, decoded.error().message());
  const config::AppConfig& c = *decoded;
  Result<manifests::StorageKind> kind = manifests::ParseStorageKind(c.ManifestRepository);
  if (!kind.ok()) return Fail(err, kind.error().message());

  // The daemon's client and store, told to log nowhere: failures come back as errors.
  Result<log::Logger> quiet = log::InitLogger({});
  if (!quiet.ok()) return Fail(err, quiet.error().message());
  const std::shared_ptr<Env> env = RealEnv();
  Result<std::shared_ptr<kube::Client>> client = kube::GetK8sClient(
      *quiet, c.Kubernetes.AdminConfigPath, std::chrono::seconds(c.Kubernetes.RequestTimeout), env);
  if (!client.ok()) return Fail(err, client.error().message());
  // The repository and the node listing both get this wrapper, so neither can write through the
  // Kubernetes client.
  auto reader = std::make_shared<ReadOnlyClient>(*client);
  Result<std::shared_ptr<manifests::Repository>> repository = getManifestsRepository(
      *quiet, reader, {*kind, c.Consul, c.Controller.ProtectedTaintKeys}, env);
  if (!repository.ok()) {
    return Fail(err, "failed to get manifests repository: " + repository.error().message());
  }
  // Both states are locals of this function and live until the output is written, as the group
  // pointers in the plans require.
  Result<LabelsState> labels = (*repository)->GetLabels();
  if (!labels.ok()) return Fail(err, labels.error().message());
  Result<TaintsState> taints = (*repository)->GetTaints();
  if (!taints.ok()) return Fail(err, taints.error().message());
  Result<std::vector<std::shared_ptr<const kube::Node>>> listed = kube::ListNodes(*reader);
  if (!listed.ok()) return Fail(err, "failed to list nodes: " + listed.error().message());

  // The same protected keys that the repository was given, so reading and comparing follow one
  // list.
  const nodes::ServiceTaintKeys service_taint_keys(c.Controller.ProtectedTaintKeys);
  std::vector<NodePlan> plans;
  std::size_t unchanged = 0;
  bool any = false;
  for (const auto& node : *listed) {
    NodePlan plan = PlanNode(*node, *labels, *taints, service_taint_keys);
    any = any || plan.Changes();
    // Counted before the move below, which leaves `plan` unfit to be read. Unchanged nodes are
    // counted whether or not they are listed.
    if (!plan.Changes()) ++unchanged;
    if (plan.Changes() || options.all) plans.push_back(std::move(plan));
  }
  // Sorted by name so that the output does not depend on the order in which the server lists
  // nodes.
  std::sort(plans.begin(), plans.end(),
            [](const NodePlan& a, const NodePlan& b) { return a.node < b.node; });
  out << (options.output == "json" ? PlanJson(plans, unchanged) : PlanText(plans, unchanged));
  out.flush();
  // `any` covers the nodes left out of `plans` too, so the status does not depend on the `all`
  // option.
  return any ? 2 : 0;
}

}  // namespace norvane::app
