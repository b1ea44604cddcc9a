#include "nodes/labels.h"

#include <nlohmann/json.hpp>

#include "nodes/service_keys.h"

namespace norvane::nodes {
namespace {

void AppendJSONString(std::string& out, const std::string& text) {
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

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

std::string PrepareLabels(const std::map<std::string, std::string>& labels) {
  std::string doc = R"({"metadata":{"labels":{)";
  bool first = true;
  for (const auto& [key, value] : labels) {
    if (!first) doc += ',';
    first = false;
    AppendJSONString(doc, key);
    doc += ':';
    if (value == "null") {
      doc += "null";
    } else {
      AppendJSONString(doc, value);
    }
  }
  doc += "}}}";
  return doc;
}

}  // namespace norvane::nodes
