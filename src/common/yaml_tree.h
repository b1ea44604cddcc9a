#pragma once

// YamlTree: the first document of a YAML text as yaml-cpp's own loader builds it (same nodes,
// marks, aliases and duplicate keys), kept compact. A document that names thousands of nodes
// loads into yaml-cpp's tree at about fifteen times its text; this one keeps a node in a few
// words and every scalar in one text. YamlNode reads like the const YAML::Node the decoders use.

#include <yaml-cpp/mark.h>
#include <yaml-cpp/node/type.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane {

class YamlTree;

// A node of a YamlTree, or the null node that stands for an absent one (Mark() is null then).
class YamlNode {
 public:
  YamlNode() = default;

  YAML::NodeType::value Type() const;
  bool IsNull() const { return Type() == YAML::NodeType::Null; }
  bool IsScalar() const { return Type() == YAML::NodeType::Scalar; }
  bool IsSequence() const { return Type() == YAML::NodeType::Sequence; }
  bool IsMap() const { return Type() == YAML::NodeType::Map; }
  YAML::Mark Mark() const;
  std::string_view Scalar() const;  // empty unless a scalar
  // Entries of a mapping (duplicates included), items of a sequence; zero otherwise.
  std::size_t size() const;
  // Child i: item i of a sequence, or of a mapping key i / 2 (even i) or its value (odd i).
  YamlNode Child(std::size_t i) const;
  // The value of the first entry of a mapping whose key is the scalar `key`.
  std::optional<YamlNode> Find(std::string_view key) const;

 private:
  friend class YamlTree;
  YamlNode(const YamlTree* tree, std::uint32_t index) : tree_(tree), index_(index) {}
  const YamlTree* tree_ = nullptr;
  std::uint32_t index_ = 0;
};

class YamlTree {
 public:
  // Parses the first document of `text`; throws what YAML::Load throws on the same text.
  static YamlTree Load(std::string_view text);

  YamlNode Root() const;

 private:
  friend class YamlNode;
  friend class YamlTreeBuilder;

  struct Item {
    YAML::NodeType::value type;
    YAML::Mark mark;
    std::uint32_t begin = 0;  // of a scalar: offset in text_; of a collection: in children_
    std::uint32_t count = 0;  // of a scalar: its length; of a collection: its children
  };

  std::vector<Item> items_;
  std::vector<std::uint32_t> children_;  // a mapping's as key, value, key, value, ...
  std::string text_;
  std::optional<std::uint32_t> root_;
};

}  // namespace norvane
