#pragma once

// The Apply operations that both stores share; only their error texts differ.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/state.h"
#include "kube/client.h"
#include "nodes/service_keys.h"

namespace norvane::manifests {

// Sends the node, once, the label merge patch that the labels handler sends a node lacking
// every label: service labels left out, the removal marker "_null" as a removal. Fails with
// "failed to patch node labels: %w".
Status PatchNodeLabels(kube::Client& k8s, std::string_view node_name,
                       const std::map<std::string, std::string>& labels);

// What a failing step of ReplaceNodeTaints is wrapped in; an empty context returns the
// cause unwrapped.
struct ReplaceTaintsContexts {
  std::string get;
  std::string prepare;
  std::string update;
};

// Reads the node and makes its spec.taints what the taints handler makes it: the node's
// service taints as they are (time added included), in its order, then the wanted desired
// taints prepared (effect validated, time added `now`). The update sends the object as read
// otherwise, so it keeps every other field and fails with a conflict when the node changed
// in between. One attempt.
Status ReplaceNodeTaints(kube::Client& k8s, std::string_view node_name,
                         const std::vector<Taint>& taints,
                         const nodes::ServiceTaintKeys& serviceTaintKeys,
                         std::chrono::system_clock::time_point now,
                         const ReplaceTaintsContexts& contexts);

}  // namespace norvane::manifests
