#pragma once

// Decoding of the YAML documents that the desired-state stores keep. Decoding is lenient:
// unknown keys are ignored and a missing key leaves its field empty, but a value of the wrong
// shape anywhere fails the whole read. Errors carry the YAML reader's message with line and
// column. A document of more than a million entries (map entries and list items, counted with
// its aliases expanded) fails the read, so a small text cannot decode into an unbounded state.

#include <string_view>

#include "base/result.h"
#include "common/state.h"

namespace norvane {

// Group-map documents: node group name -> the group's record. An empty text is an empty map.
Result<LabelsState> DecodeLabelsState(std::string_view text);
Result<TaintsState> DecodeTaintsState(std::string_view text);

// One-group documents: the record of a single group. An empty text is an empty record.
Result<NodegroupLabelsState> DecodeNodegroupLabelsState(std::string_view text);
Result<NodegroupTaintsState> DecodeNodegroupTaintsState(std::string_view text);

}  // namespace norvane
