#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/state.h"
#include "kube/objects.h"
#include "nodes/service_keys.h"

namespace norvane::nodes {

// The node's new taint list: its service taints in the node's order, then the wanted
// (non-service) desired taints in the desired order. A later taint with the key and effect
// of an earlier one gives its value to the earlier one's place, so an unchanged desired
// state always yields the same list.
std::vector<Taint> calculateTaintsDiff(const std::vector<Taint>& current,
                                       const std::vector<Taint>& desired,
                                       const ServiceTaintKeys& serviceTaintKeys);

// The Kubernetes taint effect named exactly (case-sensitive) by `effect`, or the error
// "unexpected taint effect: <effect>".
Result<std::string> convertTaintEffect(std::string_view effect);

// The node taint list for the desired taints, in their order and number, every taint with
// the same time added (`now`, RFC 3339 UTC in whole seconds). The first bad effect fails the
// whole conversion.
Result<std::vector<kube::NodeTaint>> PrepareTaints(const std::vector<Taint>& taints,
                                                   std::chrono::system_clock::time_point now);

}  // namespace norvane::nodes
