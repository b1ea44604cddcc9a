#pragma once

#include <string>
#include <vector>

#include "common/state.h"
#include "kube/string_map.h"
#include "nodes/labels.h"

namespace norvane::handler {

// What a label patch really changes on a node that carries `current`: "set a=1, b=2; removed
// c". A removal of a label the node lacks changes nothing. Empty when nothing changes.
std::string LabelsChangeSummary(const kube::StringMap& current, const nodes::LabelMap& to_set);

// How the taint list `next` differs from `current`: "added k=v:NoSchedule; removed
// x:NoExecute", or "reordered". Empty when the lists are equal.
std::string TaintsChangeSummary(const std::vector<Taint>& current, const std::vector<Taint>& next);

}  // namespace norvane::handler
