#include "common/yaml_tree.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <sstream>
#include <string>
#include <unordered_map>

namespace norvane {

YAML::NodeType::value YamlNode::Type() const {
  return tree_ ? tree_->items_[index_].type : YAML::NodeType::Null;
}

YAML::Mark YamlNode::Mark() const {
  return tree_ ? tree_->items_[index_].mark : YAML::Mark::null_mark();
}

std::string_view YamlNode::Scalar() const {
  if (!IsScalar()) return {};
  const YamlTree::Item& item = tree_->items_[index_];
  return std::string_view(tree_->text_).substr(item.begin, item.count);
}

bool YamlNode::IsQuoted() const { return IsScalar() && tree_->items_[index_].quoted; }

std::size_t YamlNode::size() const {
  if (IsSequence()) return tree_->items_[index_].count;
  if (IsMap()) return tree_->items_[index_].count / 2;
  return 0;
}

YamlNode YamlNode::Child(std::size_t i) const {
  return {tree_, tree_->children_[tree_->items_[index_].begin + i]};
}

std::optional<YamlNode> YamlNode::Find(std::string_view key) const {
  if (!IsMap()) return std::nullopt;
  for (std::size_t i = 0; i < 2 * size(); i += 2) {
    const YamlNode candidate = Child(i);
    if (candidate.IsScalar() && candidate.Scalar() == key) return Child(i + 1);
  }
  return std::nullopt;
}

// Builds the tree from the parser's events as yaml-cpp's NodeBuilder does: an alias is the
// anchored node itself, and a collection takes its children when it ends.
class YamlTreeBuilder : public YAML::EventHandler {
 public:
  YamlTreeBuilder(YamlTree& tree, DuplicateKeys duplicates)
      : tree_(tree), duplicates_(duplicates) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Attach(New(YAML::NodeType::Null, mark, anchor), mark);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Attach(anchors_[anchor - 1], mark);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    const std::uint32_t index = New(YAML::NodeType::Scalar, mark, anchor);
    tree_.items_[index].begin = static_cast<std::uint32_t>(tree_.text_.size());
    tree_.items_[index].count = static_cast<std::uint32_t>(value.size());
    // The parser tags a quoted scalar "!"; an explicit !!str arrives resolved.
    tree_.items_[index].quoted = tag == "!" || tag == "tag:yaml.org,2002:str";
    tree_.text_ += value;
    Attach(index, mark);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(New(YAML::NodeType::Sequence, mark, anchor));
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(New(YAML::NodeType::Map, mark, anchor));
  }
  void OnMapEnd() override { Close(); }

  // Where the deepest collection still open begins, or the null mark.
  YAML::Mark Innermost() const {
    return open_.empty() ? YAML::Mark::null_mark() : tree_.items_[open_.back().index].mark;
  }

 private:
  struct OpenCollection {
    std::uint32_t index;
    std::size_t first_child;  // in pending_
  };

  // A finished child of an open collection and where the text names it: an alias names its
  // anchored node elsewhere.
  struct Pending {
    std::uint32_t index;
    YAML::Mark mark;
  };

  std::uint32_t New(YAML::NodeType::value type, const YAML::Mark& mark, YAML::anchor_t anchor) {
    const auto index = static_cast<std::uint32_t>(tree_.items_.size());
    tree_.items_.push_back({.type = type, .mark = mark});
    // The parser numbers anchors 1, 2, ... in the order it meets them.
    if (anchor != YAML::NullAnchor) anchors_.push_back(index);
    return index;
  }

  void Open(std::uint32_t index) { open_.push_back({index, pending_.size()}); }

  void Close() {
    const OpenCollection open = open_.back();
    open_.pop_back();
    if (duplicates_ == DuplicateKeys::kRefuse &&
        tree_.items_[open.index].type == YAML::NodeType::Map) {
      RefuseDuplicateKeys(open.first_child);
    }
    YamlTree::Item& item = tree_.items_[open.index];
    item.begin = static_cast<std::uint32_t>(tree_.children_.size());
    item.count = static_cast<std::uint32_t>(pending_.size() - open.first_child);
    for (std::size_t i = open.first_child; i < pending_.size(); ++i) {
      tree_.children_.push_back(pending_[i].index);
    }
    pending_.resize(open.first_child);
    Attach(open.index, item.mark);
  }

  // The keys of the mapping whose entries are pending from `first_child` on. A mapping is
  // built once however often aliases name it, so each is searched once.
  void RefuseDuplicateKeys(std::size_t first_child) const {
    std::unordered_map<std::string_view, YAML::Mark> first;  // key text -> its first mark
    for (std::size_t i = first_child; i < pending_.size(); i += 2) {
      const YamlTree::Item& key = tree_.items_[pending_[i].index];
      if (key.type != YAML::NodeType::Scalar) continue;
      const std::string_view text = std::string_view(tree_.text_).substr(key.begin, key.count);
      const auto [was, fresh] = first.emplace(text, pending_[i].mark);
      if (fresh) continue;
      throw YAML::ParserException(pending_[i].mark,
                                  "duplicate key \"" + std::string(text) + "\" (first at line " +
                                      std::to_string(was->second.line + 1) + ", column " +
                                      std::to_string(was->second.column + 1) + ")");
    }
  }

  // A finished node goes to the collection that is open, or becomes the root.
  void Attach(std::uint32_t index, const YAML::Mark& mark) {
    if (open_.empty()) {
      tree_.root_ = index;
    } else {
      pending_.push_back({index, mark});
    }
  }

  YamlTree& tree_;
  const DuplicateKeys duplicates_;
  std::vector<std::uint32_t> anchors_;  // by anchor number - 1
  std::vector<OpenCollection> open_;
  std::vector<Pending> pending_;  // children of the open collections, innermost last
};

YamlTree YamlTree::Load(std::string_view text, DuplicateKeys duplicates) {
  YamlTree tree;
  std::istringstream stream{std::string(text)};
  YAML::Parser parser(stream);
  YamlTreeBuilder builder(tree, duplicates);
  try {
    parser.HandleNextDocument(builder);
  } catch (const YAML::DeepRecursion& e) {
    // The guard throws on entering the level past the deepest it allows, and its own mark
    // is often the document's start: name the deepest collection instead.
    throw YAML::ParserException(builder.Innermost(),
                                "nesting deeper than " + std::to_string(e.depth() - 1) + " levels");
  }
  tree.items_.shrink_to_fit();
  tree.children_.shrink_to_fit();
  tree.text_.shrink_to_fit();
  return tree;
}

YamlNode YamlTree::Root() const { return root_ ? YamlNode(this, *root_) : YamlNode(); }

}  // namespace norvane
