#pragma once

// YamlTree: the first document of a YAML text as yaml-cpp's own loader builds it (same nodes,
// marks, aliases and duplicate keys), kept compact. A document that names thousands of nodes
// loads into yaml-cpp's tree at about fifteen times its text; this one keeps a node in a few
// words and every scalar in one text, and an alias is the node it names, never a copy.
// YamlNode reads like the const YAML::Node the decoders use.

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
  // A scalar written in quotes or tagged !!str: text, whatever it reads like.
  bool IsQuoted() const;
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

// What a mapping that names a key twice means: yaml-cpp's first-wins, or a refusal.
enum class DuplicateKeys { kKeep, kRefuse };

class YamlTree {
 public:
  // Parses the first document of `text`; throws what YAML::Load throws on the same text,
  // except that nesting beyond yaml-cpp's depth guard reads "nesting deeper than N levels",
  // at the deepest collection (yaml-cpp says "bad file", often at the document's start).
  // With DuplicateKeys::kRefuse, a mapping with two equal text keys throws where the second
  // is written: duplicate key "k" (first at line L, column C).
  static YamlTree Load(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::kKeep);

  YamlNode Root() const;

 private:
  friend class YamlNode;
  friend class YamlTreeBuilder;

  struct Item {
    YAML::NodeType::value type;
    YAML::Mark mark;
    std::uint32_t begin = 0;  // of a scalar: offset in text_; of a collection: in children_
    std::uint32_t count = 0;  // of a scalar: its length; of a collection: its children
    bool quoted = false;
  };

  std::vector<Item> items_;
  std::vector<std::uint32_t> children_;  // a mapping's as key, value, key, value, ...
  std::string text_;
  std::optional<std::uint32_t> root_;
};

}  // namespace norvane
