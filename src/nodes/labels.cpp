#include "nodes/labels.h"

#include "nodes/service_keys.h"

namespace norvane::nodes {
namespace {

constexpr std::string_view kRemovalMarker = "_null";

}  // namespace

LabelMap calculateLabelsDiff(const kube::StringMap& current, const LabelMap& desired) {
  LabelMap toSet;
  for (const auto& [key, value] : desired) {
    if (IsServiceLabel(key)) continue;
    if (value == kRemovalMarker) {
      toSet.emplace(key, "null");
      continue;
    }
    auto found = current.find(key);
    if (found == current.end() || found->second != value) toSet.emplace(key, value);
  }
  return toSet;
}

}  // namespace norvane::nodes
