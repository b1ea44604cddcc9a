#pragma once

// StringMap: the labels and annotations of cached objects. Thousands of Nodes with dozens
// of labels each are cached for the life of the process, and a std::map spends a node
// allocation per entry and another per long key; a StringMap keeps its values in one shared,
// immutable block (copies share it) and its keys in another that every map with the same
// set of keys shares (the Nodes of a cluster mostly carry the same label keys). It reads like
// a const std::map<std::string, std::string>: in key order, with find, at, count and
// contains. Keys and values come out as std::string_view; it converts to a std::map where one
// is needed.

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

namespace norvane::kube {

class StringMap {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = StringMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type entry;
      const value_type* operator->() const { return &entry; }
    };

    const_iterator() = default;
    value_type operator*() const { return map_->Entry(index_); }
    pointer operator->() const { return {**this}; }
    value_type operator[](difference_type n) const { return *(*this + n); }
    const_iterator& operator++() { return ++index_, *this; }
    const_iterator operator++(int) { return {map_, index_++}; }
    const_iterator& operator--() { return --index_, *this; }
    const_iterator operator--(int) { return {map_, index_--}; }
    const_iterator& operator+=(difference_type n) { return index_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return index_ -= n, *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return a.index_ - b.index_;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.index_ == b.index_;
    }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.index_ <=> b.index_;
    }

   private:
    friend class StringMap;
    const_iterator(const StringMap* map, difference_type index) : map_(map), index_(index) {}
    const StringMap* map_ = nullptr;
    difference_type index_ = 0;
  };
  using iterator = const_iterator;

  StringMap() = default;
  StringMap(const std::map<std::string, std::string>& map);  // NOLINT: reads as one
  StringMap(std::initializer_list<std::pair<const std::string, std::string>> entries);

  // Builds a map from entries in any order; of equal keys the last one wins.
  static StringMap FromEntries(std::vector<value_type> entries);

  bool empty() const { return size() == 0; }
  std::size_t size() const;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, static_cast<std::ptrdiff_t>(size())}; }

  const_iterator find(std::string_view key) const;
  std::size_t count(std::string_view key) const { return find(key) == end() ? 0 : 1; }
  bool contains(std::string_view key) const { return find(key) != end(); }
  // The value of `key`; throws std::out_of_range when there is none, as std::map does.
  std::string_view at(std::string_view key) const;

  operator std::map<std::string, std::string>() const;  // NOLINT: a copy, as std::map

  friend bool operator==(const StringMap& a, const StringMap& b);

 private:
  value_type Entry(std::ptrdiff_t i) const;

  struct Keys;  // entry count n, n end offsets, then the text of every key in order
  struct Rep {
    std::shared_ptr<const Keys> keys;  // shared by the maps with the same keys
    std::string values;                // n end offsets, then the text of every value
  };
  static std::shared_ptr<const Keys> InternKeys(std::string block);

  // Null for an empty map.
  std::shared_ptr<const Rep> rep_;
};

}  // namespace norvane::kube
