/*
 * Writes label and taint documents by appending to a string, with AppendJsonString quoting every
 * key and value that comes from outside. LabelsJson and NodeTaintsJson first run the matching
 * Check function, so a check and its rendering fail on the same input with the same message.
 * TaintsPatch checks the new taints as it writes them, while PrepareLabels has no failure path.
 * AppendNodeTaints is shared by NodeTaintsJson and the test half of the patch, which keeps the two
 * spellings identical.
 */
#include "nodes/json.h"

#include <fmt/format.h>

#include <initializer_list>

#include "base/json_string.h"
#include "base/utf8.h"

namespace norvane::nodes {
namespace {

// The documents that fail on text that is not UTF-8 report its first bad byte.
Status CheckUtf8(std::initializer_list<std::string_view> texts) {
  // Texts are checked in the order given, and the index in the message counts from the start of
  // the failing text, not from the start of the list.
  for (std::string_view text : texts) {
    for (std::size_t i = 0; i < text.size();) {
      if (static_cast<unsigned char>(text[i]) < 0x80) {
        ++i;
        continue;
      }
      const std::size_t length = Utf8SequenceLength(text, i);
      // Length 0 marks a byte that starts no valid sequence. It must return here, as adding 0 to
      // `i` would loop forever.
      if (length == 0) {
        return Error(fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", i,
                                 static_cast<unsigned char>(text[i])));
      }
      i += length;
    }
  }
  return OkStatus();
}

// ,"name":"text"
void AppendMember(std::string& out, std::string_view name, std::string_view text) {
  // The comma always comes first, so this can only follow a member already written in the same
  // object.
  out += ',';
  AppendJsonString(out, name);
  out += ':';
  AppendJsonString(out, text);
}

// The taints as the API server writes them; "null" when there are none.
void AppendNodeTaints(std::string& out, const std::vector<kube::NodeTaint>& taints) {
  if (taints.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (const kube::NodeTaint& taint : taints) {
    // Comparing addresses finds the first element, which works only because the loop variable is a
    // reference into the vector.
    if (&taint != &taints.front()) out += ',';
    out += R"({"key":)";
    AppendJsonString(out, taint.Key);
    if (!taint.Value.empty()) AppendMember(out, "value", taint.Value);
    AppendMember(out, "effect", taint.Effect);
    if (!taint.TimeAdded.empty()) AppendMember(out, "timeAdded", taint.TimeAdded);
    out += '}';
  }
  out += ']';
}

}  // namespace

std::string PrepareLabels(const std::map<std::string, std::string>& labels) {
  std::string doc = R"({"metadata":{"labels":{)";
  bool first = true;
  for (const auto& [key, value] : labels) {
    if (!first) doc += ',';
    first = false;
    AppendJsonString(doc, key);
    doc += ':';
    // Only this exact word becomes a JSON null. "_null" would be written as an ordinary string, so
    // calculateLabelsDiff turns that marker into "null" beforehand.
    if (value == "null") {
      doc += "null";
    } else {
      AppendJsonString(doc, value);
    }
  }
  doc += "}}}";
  return doc;
}

// Operations of a JSON Patch apply in order and all or none, so a failed test leaves the taints as
// they were. Only `taints` is checked for UTF-8, not `tested`.
Result<std::string> TaintsPatch(const std::vector<kube::NodeTaint>& tested,
                                const std::vector<Taint>& taints) {
  std::string patch = R"([{"op":"test","path":"/spec/taints","value":)";
  AppendNodeTaints(patch, tested);
  // In JSON Patch, "add" on an existing member replaces it, so this works whether or not the node
  // already has a taint list.
  patch += R"(},{"op":"add","path":"/spec/taints","value":[)";
  for (const Taint& taint : taints) {
    if (Status valid = CheckUtf8({taint.Key, taint.Value, taint.Effect}); !valid.ok()) {
      return valid.error();
    }
    if (&taint != &taints.front()) patch += ',';
    patch += R"({"key":)";
    AppendJsonString(patch, taint.Key);
    // Written even when empty, unlike in AppendNodeTaints, which leaves an empty value out.
    AppendMember(patch, "value", taint.Value);
    AppendMember(patch, "effect", taint.Effect);
    patch += '}';
  }
  patch += "]}]";
  return patch;
}

Status CheckLabelsJson(const kube::StringMap& labels) {
  // Stops at the first bad text in map order, looking at each key before its value.
  for (const auto& [key, value] : labels) {
    if (Status valid = CheckUtf8({key, value}); !valid.ok()) return valid;
  }
  return OkStatus();
}

Result<std::string> LabelsJson(const kube::StringMap& labels) {
  if (labels.empty()) return std::string("null");
  if (Status valid = CheckLabelsJson(labels); !valid.ok()) return valid.error();
  std::string text = "{";
  for (const auto& [key, value] : labels) {
    // A size above 1 means that a member already follows the opening brace.
    if (text.size() > 1) text += ',';
    AppendJsonString(text, key);
    text += ':';
    AppendJsonString(text, value);
  }
  text += '}';
  return text;
}

Status CheckNodeTaintsJson(const std::vector<kube::NodeTaint>& taints) {
  for (const kube::NodeTaint& taint : taints) {
    // The order of the fields decides which bad text is reported when one taint has several.
    if (Status valid = CheckUtf8({taint.Key, taint.Value, taint.Effect, taint.TimeAdded});
        !valid.ok()) {
      return valid;
    }
  }
  return OkStatus();
}

Result<std::string> NodeTaintsJson(const std::vector<kube::NodeTaint>& taints) {
  if (Status valid = CheckNodeTaintsJson(taints); !valid.ok()) return valid.error();
  std::string text;
  AppendNodeTaints(text, taints);
  return text;
}

}  // namespace norvane::nodes
