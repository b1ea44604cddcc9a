#pragma once

#include <map>
#include <string>

#include "kube/string_map.h"

namespace norvane::nodes {

using LabelMap = std::map<std::string, std::string>;

// The labels a node must be patched with to carry `desired`: service labels skipped, the
// removal marker "_null" as "null" (a removal) always, other values only when `current`
// lacks or differs from them. With empty `current` every wanted label is set.
LabelMap calculateLabelsDiff(const kube::StringMap& current, const LabelMap& desired);

}  // namespace norvane::nodes
