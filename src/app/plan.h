#pragma once

// `norvane plan`: what the next reconciliation pass would change on every Node, read with
// the configured kubeconfig and store and computed with the handlers' own functions. It
// writes nothing: its client refuses every write.

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "common/state.h"
#include "kube/objects.h"
#include "nodes/service_keys.h"

namespace norvane::app {

struct PlanOptions {
  std::string config = "/etc/norvane/norvane.yaml";
  std::string output = "text";  // or "json"
  bool all = false;             // list the nodes that need no change too
};

// What one pass would do to one node.
struct NodePlan {
  std::string node;
  const std::string* labels_group = nullptr;  // the groups that name it, or null
  const std::string* taints_group = nullptr;
  std::map<std::string, std::string> add;                             // label -> value
  std::map<std::string, std::pair<std::string, std::string>> change;  // label -> from, to
  std::vector<std::string> remove;                                    // labels
  std::vector<Taint> taints_before;
  std::vector<Taint> taints_after;
  // Why the API server would refuse the label patch or the new taint list, as `check` says
  // it; one refused label or taint fails the whole write. Empty when it would accept it.
  std::vector<std::string> labels_refused;
  std::vector<std::string> taints_refused;

  bool TaintsChange() const { return taints_before != taints_after; }
  bool Changes() const {
    return !add.empty() || !change.empty() || !remove.empty() || TaintsChange();
  }
};

// The plan of one node under the desired state, with the handlers' diff functions; the
// groups point into the states.
NodePlan PlanNode(const kube::Node& node, const LabelsState& labels, const TaintsState& taints,
                  const nodes::ServiceTaintKeys& serviceTaintKeys);

// The table for people and the JSON document for scripts; neither holds a control character
// of a name or value unescaped. A write the API server would refuse is marked "!" in the table
// and explained below it, and listed under "refused".
std::string PlanText(const std::vector<NodePlan>& plans, std::size_t unchanged);
std::string PlanJson(const std::vector<NodePlan>& plans, std::size_t unchanged);

// Reads everything, writes the plan to `out` and an error to `err`. The exit status: 0 when
// nothing would change, 2 when something would, 1 on an error.
int RunPlan(const PlanOptions& options, std::ostream& out, std::ostream& err);

}  // namespace norvane::app
