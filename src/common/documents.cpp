#include "common/documents.h"

#include <yaml-cpp/exceptions.h>

#include <string>

#include "common/entry_budget.h"
#include "common/yaml_tree.h"

namespace norvane {
namespace {

const char* KindName(const YamlNode& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return "a scalar";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "null";
  }
}

// Thrown inside the decoder and caught with the reader's own errors, so that every message
// carries the line and column in the same form.
[[noreturn]] void Fail(const YamlNode& node, std::string_view what, const char* expected) {
  throw YAML::RepresentationException(
      node.Mark(), std::string(what) + ": expected " + expected + ", found " + KindName(node));
}

// A scalar's text as written. A YAML null (`a:`, `a: ~`, `a: null`) reads as the empty text,
// never as the word "null", which would turn an empty label value into a removal.
// The view lives as long as the tree.
std::string_view TextView(const YamlNode& node, std::string_view what) {
  if (node.IsNull()) return {};
  if (!node.IsScalar()) Fail(node, what, "a scalar");
  return node.Scalar();
}

std::string Text(const YamlNode& node, std::string_view what) {
  return std::string(TextView(node, what));
}

// Whether the node holds entries to read: false for null (an empty mapping), throws for
// anything but a mapping.
bool HasMapping(const YamlNode& node, std::string_view what) {
  if (node.IsNull()) return false;
  if (!node.IsMap()) Fail(node, what, "a mapping");
  return true;
}

// The value of a record key; an absent key reads as null. Duplicate keys: the first wins.
YamlNode Field(const YamlNode& record, const char* key) {
  return record.Find(key).value_or(YamlNode());
}

// The entries that decoding will visit, counted with aliases expanded before any is read: a
// few steps per record however large the expansion.
class EntryCount {
 public:
  void Groups(const YamlNode& root) {
    if (!root.IsMap()) return;
    budget_.Spend(root, root.size());
    for (std::size_t i = 0; i < root.size(); ++i) Record(root.Child(2 * i + 1));
  }

  // A record's own keys are counted before any lookup in it.
  void Record(const YamlNode& record) {
    if (!record.IsMap()) return;
    budget_.Spend(record, record.size());
    Collection(Field(record, "labels"));
    Collection(Field(record, "nodes"));
    const YamlNode taints = Field(record, "taints");
    Collection(taints);
    if (!taints.IsSequence()) return;
    for (std::size_t i = 0; i < taints.size(); ++i) {
      if (const YamlNode taint = taints.Child(i); taint.IsMap()) budget_.Spend(taint, taint.size());
    }
  }

 private:
  void Collection(const YamlNode& node) {
    if (node.IsMap() || node.IsSequence()) budget_.Spend(node, node.size());
  }

  EntryBudget budget_;
};

// Reads a mapping into a map of text keys. Every value is decoded, so a bad one fails the
// read even under a duplicated key; the first entry of a duplicated key is kept.
template <typename Value, typename DecodeValue>
std::map<std::string, Value> DecodeMapping(const YamlNode& node, std::string_view what,
                                           DecodeValue decode_value) {
  std::map<std::string, Value> result;
  if (!HasMapping(node, what)) return result;
  for (std::size_t i = 0; i < node.size(); ++i) {
    std::string key = Text(node.Child(2 * i), what);
    Value value = decode_value(node.Child(2 * i + 1));
    result.emplace(std::move(key), std::move(value));
  }
  return result;
}

// Members of a group: node names as keys; the values may be anything and are never read.
NodeNames DecodeNodes(const YamlNode& node) {
  std::vector<std::string_view> names;
  if (!HasMapping(node, "nodes")) return {};
  names.reserve(node.size());
  for (std::size_t i = 0; i < node.size(); ++i) {
    names.push_back(TextView(node.Child(2 * i), "nodes"));
  }
  return NodeNames::FromNames(std::move(names));
}

std::vector<Taint> DecodeTaints(const YamlNode& node) {
  std::vector<Taint> taints;
  if (node.IsNull()) return taints;
  if (!node.IsSequence()) Fail(node, "taints", "a sequence");
  taints.reserve(node.size());
  for (std::size_t i = 0; i < node.size(); ++i) {
    const YamlNode item = node.Child(i);
    Taint& taint = taints.emplace_back();
    if (!HasMapping(item, "taint")) continue;
    taint.Key = Text(Field(item, "key"), "key");
    taint.Value = Text(Field(item, "value"), "value");
    taint.Effect = Text(Field(item, "effect"), "effect");
  }
  return taints;
}

NodegroupLabelsState DecodeLabelsRecord(const YamlNode& node) {
  NodegroupLabelsState state;
  if (!HasMapping(node, "node group")) return state;
  state.Labels = DecodeMapping<std::string>(
      Field(node, "labels"), "labels", [](const YamlNode& value) { return Text(value, "label"); });
  state.Nodes = DecodeNodes(Field(node, "nodes"));
  return state;
}

NodegroupTaintsState DecodeTaintsRecord(const YamlNode& node) {
  NodegroupTaintsState state;
  if (!HasMapping(node, "node group")) return state;
  state.Taints = DecodeTaints(Field(node, "taints"));
  state.Nodes = DecodeNodes(Field(node, "nodes"));
  return state;
}

// Parses the text, bounds its size with `count` and decodes its first document; any error of
// the reader, of the size or of the shape fails the whole read.
template <typename T, typename Decode>
Result<T> DecodeText(std::string_view text, void (EntryCount::*count)(const YamlNode&),
                     Decode decode) {
  try {
    const YamlTree tree = YamlTree::Load(text);
    const YamlNode root = tree.Root();
    EntryCount entries;
    (entries.*count)(root);
    return decode(root);
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
}

}  // namespace

Result<LabelsState> DecodeLabelsState(std::string_view text) {
  return DecodeText<LabelsState>(text, &EntryCount::Groups, [](const YamlNode& root) {
    return DecodeMapping<NodegroupLabelsState>(root, "document", &DecodeLabelsRecord);
  });
}

Result<TaintsState> DecodeTaintsState(std::string_view text) {
  return DecodeText<TaintsState>(text, &EntryCount::Groups, [](const YamlNode& root) {
    return DecodeMapping<NodegroupTaintsState>(root, "document", &DecodeTaintsRecord);
  });
}

Result<NodegroupLabelsState> DecodeNodegroupLabelsState(std::string_view text) {
  return DecodeText<NodegroupLabelsState>(text, &EntryCount::Record, &DecodeLabelsRecord);
}

Result<NodegroupTaintsState> DecodeNodegroupTaintsState(std::string_view text) {
  return DecodeText<NodegroupTaintsState>(text, &EntryCount::Record, &DecodeTaintsRecord);
}

}  // namespace norvane
