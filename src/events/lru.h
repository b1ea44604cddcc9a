#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace norvane::events {

// A map that keeps at most `capacity` entries, forgetting the least recently used one first,
// so state kept per object stays bounded however many objects pass. Not thread-safe.
template <typename Key, typename Value>
class Lru {
 public:
  explicit Lru(std::size_t capacity) : capacity_(capacity) {}

  // The entry of `key`, made by `make()` when missing; either way the most recent one.
  template <typename Make>
  Value& GetOrMake(const Key& key, Make make) {
    if (auto found = index_.find(key); found != index_.end()) {
      order_.splice(order_.begin(), order_, found->second);
      return found->second->second;
    }
    order_.emplace_front(key, make());
    index_.emplace(key, order_.begin());
    if (order_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return order_.front().second;
  }

  // The entry of `key` (now the most recent), or null.
  Value* Find(const Key& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second);
    return &found->second->second;
  }

  std::size_t size() const { return order_.size(); }

 private:
  using Entries = std::list<std::pair<Key, Value>>;
  const std::size_t capacity_;
  Entries order_;  // most recent first
  std::unordered_map<Key, typename Entries::iterator> index_;
};

}  // namespace norvane::events
