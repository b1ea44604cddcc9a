#pragma once

// The JSON documents of node labels and taints: the patches the daemon sends and the text of
// what a node carries. Strings are written as Go's encoding/json writes them.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/state.h"
#include "kube/objects.h"
#include "kube/string_map.h"

namespace norvane::nodes {

// The JSON merge patch {"metadata":{"labels":{...}}} that sets every label of the map to its
// value, or removes it when the value is "null". Keys and values are JSON-escaped (invalid
// UTF-8 becomes U+FFFD), so the document is valid JSON whatever the map holds.
std::string PrepareLabels(const std::map<std::string, std::string>& labels);

// The JSON Patch that makes `taints` the node's whole taint list only while the node still
// carries the list it was computed from:
//   [{"op":"test","path":"/spec/taints","value":<tested>},
//    {"op":"add","path":"/spec/taints","value":[{"key":..,"value":..,"effect":..},...]}]
// `tested` is written as the API server writes it (as NodeTaintsJson, "null" for none). The
// precondition is on the taints alone: a change to anything else of the node does not fail
// the write. Fails on text of `taints` that is not UTF-8.
Result<std::string> TaintsPatch(const std::vector<kube::NodeTaint>& tested,
                                const std::vector<Taint>& taints);

// The labels as a compact JSON object in key order; "null" when there are none. Fails on
// text that is not UTF-8.
Result<std::string> LabelsJson(const kube::StringMap& labels);
// Fails as LabelsJson does, without building the text.
Status CheckLabelsJson(const kube::StringMap& labels);

// The taints as the API server writes them (value and timeAdded only when set); "null" when
// there are none. Fails on text that is not UTF-8.
Result<std::string> NodeTaintsJson(const std::vector<kube::NodeTaint>& taints);
// Fails as NodeTaintsJson does, without building the text.
Status CheckNodeTaintsJson(const std::vector<kube::NodeTaint>& taints);

}  // namespace norvane::nodes
