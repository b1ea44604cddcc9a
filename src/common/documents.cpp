#include "common/documents.h"

#include <yaml-cpp/yaml.h>

#include <string>

namespace norvane {
namespace {

const char* KindName(const YAML::Node& node) {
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
[[noreturn]] void Fail(const YAML::Node& node, std::string_view what, const char* expected) {
  throw YAML::RepresentationException(
      node.Mark(), std::string(what) + ": expected " + expected + ", found " + KindName(node));
}

// A scalar's text as written. A YAML null (`a:`, `a: ~`, `a: null`) reads as the empty text,
// never as the word "null", which would turn an empty label value into a removal.
std::string Text(const YAML::Node& node, std::string_view what) {
  if (node.IsNull()) return {};
  if (!node.IsScalar()) Fail(node, what, "a scalar");
  return node.Scalar();
}

// Whether the node holds entries to read: false for null (an empty mapping), throws for
// anything but a mapping.
bool HasMapping(const YAML::Node& node, std::string_view what) {
  if (node.IsNull()) return false;
  if (!node.IsMap()) Fail(node, what, "a mapping");
  return true;
}

// The value of a record key; an absent key reads as null. Duplicate keys: the first wins.
YAML::Node Field(const YAML::Node& record, const char* key) {
  const YAML::Node value = record[key];
  return value.IsDefined() ? value : YAML::Node();
}

// Aliases let a small text name one collection many times, and decoding reads each use anew,
// so the entries that decoding will visit are counted first, with aliases expanded, from the
// sizes of the collections: a few steps per record however large the expansion. The bound is
// far above any real cluster's needs.
class EntryCount {
 public:
  static constexpr std::size_t kMax = 1'000'000;

  void Groups(const YAML::Node& root) {
    if (!root.IsMap()) return;
    Add(root, root.size());
    for (const auto& entry : root) Record(entry.second);
  }

  // A record's own keys are counted before any lookup in it.
  void Record(const YAML::Node& record) {
    if (!record.IsMap()) return;
    Add(record, record.size());
    Collection(Field(record, "labels"));
    Collection(Field(record, "nodes"));
    const YAML::Node taints = Field(record, "taints");
    Collection(taints);
    if (!taints.IsSequence()) return;
    for (const auto& taint : taints) {
      if (taint.IsMap()) Add(taint, taint.size());
    }
  }

 private:
  void Collection(const YAML::Node& node) {
    if (node.IsMap() || node.IsSequence()) Add(node, node.size());
  }

  void Add(const YAML::Node& at, std::size_t entries) {
    total_ += entries;
    if (total_ > kMax) {
      throw YAML::RepresentationException(at.Mark(), "document too large: more than " +
                                                         std::to_string(kMax) +
                                                         " entries with aliases expanded");
    }
  }

  std::size_t total_ = 0;
};

// Reads a mapping into a map of text keys. Every value is decoded, so a bad one fails the
// read even under a duplicated key; the first entry of a duplicated key is kept.
template <typename Value, typename DecodeValue>
std::map<std::string, Value> DecodeMapping(const YAML::Node& node, std::string_view what,
                                           DecodeValue decode_value) {
  std::map<std::string, Value> result;
  if (!HasMapping(node, what)) return result;
  for (const auto& entry : node) {
    std::string key = Text(entry.first, what);
    Value value = decode_value(entry.second);
    result.emplace(std::move(key), std::move(value));
  }
  return result;
}

// Members of a group: node names as keys; the values may be anything and are never read.
std::map<std::string, bool> DecodeNodes(const YAML::Node& node) {
  return DecodeMapping<bool>(node, "nodes", [](const YAML::Node&) { return true; });
}

std::vector<Taint> DecodeTaints(const YAML::Node& node) {
  std::vector<Taint> taints;
  if (node.IsNull()) return taints;
  if (!node.IsSequence()) Fail(node, "taints", "a sequence");
  taints.reserve(node.size());
  for (const auto& item : node) {
    Taint& taint = taints.emplace_back();
    if (!HasMapping(item, "taint")) continue;
    taint.Key = Text(Field(item, "key"), "key");
    taint.Value = Text(Field(item, "value"), "value");
    taint.Effect = Text(Field(item, "effect"), "effect");
  }
  return taints;
}

NodegroupLabelsState DecodeLabelsRecord(const YAML::Node& node) {
  NodegroupLabelsState state;
  if (!HasMapping(node, "node group")) return state;
  state.Labels =
      DecodeMapping<std::string>(Field(node, "labels"), "labels",
                                 [](const YAML::Node& value) { return Text(value, "label"); });
  state.Nodes = DecodeNodes(Field(node, "nodes"));
  return state;
}

NodegroupTaintsState DecodeTaintsRecord(const YAML::Node& node) {
  NodegroupTaintsState state;
  if (!HasMapping(node, "node group")) return state;
  state.Taints = DecodeTaints(Field(node, "taints"));
  state.Nodes = DecodeNodes(Field(node, "nodes"));
  return state;
}

// Parses the text, bounds its size with `count` and decodes its first document; any error of
// the reader, of the size or of the shape fails the whole read.
template <typename T, typename Decode>
Result<T> DecodeText(std::string_view text, void (EntryCount::*count)(const YAML::Node&),
                     Decode decode) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    EntryCount entries;
    (entries.*count)(root);
    return decode(root);
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
}

}  // namespace

Result<LabelsState> DecodeLabelsState(std::string_view text) {
  return DecodeText<LabelsState>(text, &EntryCount::Groups, [](const YAML::Node& root) {
    return DecodeMapping<NodegroupLabelsState>(root, "document", &DecodeLabelsRecord);
  });
}

Result<TaintsState> DecodeTaintsState(std::string_view text) {
  return DecodeText<TaintsState>(text, &EntryCount::Groups, [](const YAML::Node& root) {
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
