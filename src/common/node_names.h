#pragma once

// NodeNames: the member nodes of a node group. A group-map document names every node of the
// cluster, the state is copied from the store's cache to each handler, and a std::map spends
// two allocations per name; NodeNames keeps the names sorted and unique in one immutable
// block that copies share. It reads like the const std::map<std::string, bool> it replaces (the
// values are never read and come out as true): in name order, with size, contains and ==.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvane {

class NodeNames {
 public:
  using value_type = std::pair<std::string_view, bool>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NodeNames::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    using pointer = void;

    const_iterator() = default;
    value_type operator*() const { return {names_->Name(index_), true}; }
    const_iterator& operator++() { return ++index_, *this; }
    const_iterator operator++(int) { return {names_, index_++}; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.index_ == b.index_;
    }

   private:
    friend class NodeNames;
    const_iterator(const NodeNames* names, std::size_t index) : names_(names), index_(index) {}
    const NodeNames* names_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;

  NodeNames() = default;
  NodeNames(const std::map<std::string, bool>& names);  // NOLINT: reads as one
  NodeNames(std::initializer_list<std::pair<const std::string, bool>> names);

  // The set of `names`, given in any order and possibly repeated.
  static NodeNames FromNames(std::vector<std::string_view> names);

  bool empty() const { return size() == 0; }
  std::size_t size() const;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  bool contains(std::string_view name) const;

  friend bool operator==(const NodeNames& a, const NodeNames& b);

 private:
  std::string_view Name(std::size_t i) const;

  // Entry count n, n end offsets, then the text of every name in order; null when empty.
  std::shared_ptr<const std::string> block_;
};

}  // namespace norvane
