#pragma once

// Desired-state records of node groups.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/node_names.h"

namespace norvane {

struct Taint {
  std::string Key;
  std::string Value;
  std::string Effect;
  bool operator==(const Taint&) const = default;
};

struct NodegroupLabelsState {
  std::map<std::string, std::string> Labels;
  NodeNames Nodes;  // member node names
  bool operator==(const NodegroupLabelsState&) const = default;
};

struct NodegroupTaintsState {
  std::vector<Taint> Taints;
  NodeNames Nodes;  // member node names
  bool operator==(const NodegroupTaintsState&) const = default;
};

using LabelsState = std::map<std::string, NodegroupLabelsState>;  // by node group name
using TaintsState = std::map<std::string, NodegroupTaintsState>;  // by node group name

// The group whose state applies to `node`: the first in name order that names it, or null.
template <typename Group>
const std::pair<const std::string, Group>* GroupNaming(const std::map<std::string, Group>& state,
                                                       std::string_view node) {
  for (const auto& entry : state) {
    if (entry.second.Nodes.contains(node)) return &entry;
  }
  return nullptr;
}

}  // namespace norvane
