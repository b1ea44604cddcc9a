#pragma once

#include <map>
#include <string>

namespace norvane::nodes {

// The JSON merge patch {"metadata":{"labels":{...}}} that sets every label of the map to its
// value, or removes it when the value is "null". Keys and values are JSON-escaped (invalid
// UTF-8 becomes U+FFFD), so the document is valid JSON whatever the map holds.
std::string PrepareLabels(const std::map<std::string, std::string>& labels);

}  // namespace norvane::nodes
