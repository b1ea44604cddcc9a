/*
 * Works out which labels to patch by comparing the desired labels with those the node has.
 */
#include "nodes/labels.h"

#include "nodes/service_keys.h"

namespace norvane::nodes {
namespace {

constexpr std::string_view kRemovalMarker = "_null";

}  // namespace

LabelMap calculateLabelsDiff(const kube::StringMap& current, const LabelMap& desired) {
  LabelMap to_set;
  for (const auto& [key, value] : desired) {
    // Comes before the marker test, so a service label is neither set nor removed, even when its
    // desired value is "_null".
    if (IsServiceLabel(key)) continue;
    if (value == kRemovalMarker) {
      to_set.emplace(key, "null");
      continue;
    }
    auto found = current.find(key);
    if (found == current.end() || found->second != value) to_set.emplace(key, value);
  }
  return to_set;
}

}  // namespace norvane::nodes
