#pragma once

// TaintList: a cached Node's spec.taints. The Nodes of a node group mostly carry the same
// taints, and four strings per taint cost more than the rest of a cached Node; a TaintList
// keeps one immutable list per distinct content, shared by every Node that carries it. It
// reads like the const std::vector<NodeTaint> it converts to.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace norvane::kube {

struct NodeTaint {
  std::string Key;
  std::string Value;
  std::string Effect;
  std::string TimeAdded;  // RFC 3339 text as the API server sent it; empty when unset
  bool operator==(const NodeTaint&) const = default;
};

class TaintList {
 public:
  using value_type = NodeTaint;
  using const_iterator = std::vector<NodeTaint>::const_iterator;

  TaintList() = default;
  TaintList(std::vector<NodeTaint> taints);  // NOLINT: reads as one
  TaintList(std::initializer_list<NodeTaint> taints) : TaintList(std::vector<NodeTaint>(taints)) {}

  const std::vector<NodeTaint>& List() const { return list_ ? *list_ : Empty(); }
  operator const std::vector<NodeTaint>&() const { return List(); }  // NOLINT: reads as one

  bool empty() const { return List().empty(); }
  std::size_t size() const { return List().size(); }
  const_iterator begin() const { return List().begin(); }
  const_iterator end() const { return List().end(); }
  const NodeTaint& operator[](std::size_t i) const { return List()[i]; }
  const NodeTaint& at(std::size_t i) const { return List().at(i); }

  friend bool operator==(const TaintList& a, const TaintList& b) {
    return a.list_ == b.list_ || a.List() == b.List();
  }

 private:
  static const std::vector<NodeTaint>& Empty();

  std::shared_ptr<const std::vector<NodeTaint>> list_;  // null when empty
};

}  // namespace norvane::kube
