#pragma once

// The Apply operations that both stores share; only their error texts differ.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/state.h"
#include "kube/client.h"

namespace norvane::manifests {

// Sends the label merge patch of `labels` to the node, once. Fails with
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

// Reads the node, replaces its whole spec.taints with the prepared taints and updates the
// node with the object as read otherwise, so the update keeps every other field and fails
// with a conflict when the node changed in between. One attempt.
Status ReplaceNodeTaints(kube::Client& k8s, std::string_view node_name,
                         const std::vector<Taint>& taints, const ReplaceTaintsContexts& contexts);

}  // namespace norvane::manifests
