#include "nodes/labels.h"

#include <nlohmann/json.hpp>

namespace norvane::nodes {
namespace {

void AppendJSONString(std::string& out, const std::string& text) {
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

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
