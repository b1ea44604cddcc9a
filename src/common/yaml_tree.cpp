#include "common/yaml_tree.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

#include <sstream>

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
  explicit YamlTreeBuilder(YamlTree& tree) : tree_(tree) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Attach(New(YAML::NodeType::Null, mark, anchor));
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override { Attach(anchors_[anchor - 1]); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    const std::uint32_t index = New(YAML::NodeType::Scalar, mark, anchor);
    tree_.items_[index].begin = static_cast<std::uint32_t>(tree_.text_.size());
    tree_.items_[index].count = static_cast<std::uint32_t>(value.size());
    tree_.text_ += value;
    Attach(index);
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

 private:
  struct OpenCollection {
    std::uint32_t index;
    std::size_t first_child;  // in pending_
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
    YamlTree::Item& item = tree_.items_[open.index];
    item.begin = static_cast<std::uint32_t>(tree_.children_.size());
    item.count = static_cast<std::uint32_t>(pending_.size() - open.first_child);
    tree_.children_.insert(tree_.children_.end(),
                           pending_.begin() + static_cast<std::ptrdiff_t>(open.first_child),
                           pending_.end());
    pending_.resize(open.first_child);
    Attach(open.index);
  }

  // A finished node goes to the collection that is open, or becomes the root.
  void Attach(std::uint32_t index) {
    if (open_.empty()) {
      tree_.root_ = index;
    } else {
      pending_.push_back(index);
    }
  }

  YamlTree& tree_;
  std::vector<std::uint32_t> anchors_;  // by anchor number - 1
  std::vector<OpenCollection> open_;
  std::vector<std::uint32_t> pending_;  // children of the open collections, innermost last
};

YamlTree YamlTree::Load(std::string_view text) {
  YamlTree tree;
  std::istringstream stream{std::string(text)};
  YAML::Parser parser(stream);
  YamlTreeBuilder builder(tree);
  parser.HandleNextDocument(builder);
  tree.items_.shrink_to_fit();
  tree.children_.shrink_to_fit();
  tree.text_.shrink_to_fit();
  return tree;
}

YamlNode YamlTree::Root() const { return root_ ? YamlNode(this, *root_) : YamlNode(); }

}  // namespace norvane
