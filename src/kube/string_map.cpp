/*
 * Builds and reads immutable string maps stored as packed blocks. The converting constructors go
 * through FromEntries, which sorts, drops duplicates and packs keys and values separately;
 * InternKeys then swaps the key block for a shared one with equal bytes. Reads go through Entry,
 * which pairs the i-th key with the i-th value, so both blocks must keep the same order.
 */
#include "kube/string_map.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "base/packed_texts.h"

namespace norvane::kube {

struct StringMap::Keys {
  std::string block;
};

// The one Keys per set of keys that live maps hold. Entries whose Keys are gone are swept
// when the table has doubled since the last sweep, so it stays within twice the live sets.
std::shared_ptr<const StringMap::Keys> StringMap::InternKeys(std::string block) {
  static std::mutex mutex;
  static auto* const kTable = new std::unordered_map<std::string, std::weak_ptr<const Keys>>();
  static std::size_t sweep_at = 64;
  std::lock_guard lock(mutex);
  auto [it, inserted] = kTable->try_emplace(std::move(block));
  if (!inserted) {
    // An entry can outlive its Keys; lock() then gives null and fresh Keys take their place below.
    if (std::shared_ptr<const Keys> keys = it->second.lock()) return keys;
  }
  auto keys = std::make_shared<const Keys>(Keys{it->first});
  it->second = keys;
  // Comes after the assignment above, or the new entry would count as expired and be erased. If 50
  // of 64 entries are live, the next sweep comes at 100.
  if (kTable->size() >= sweep_at) {
    std::erase_if(*kTable, [](const auto& entry) { return entry.second.expired(); });
    sweep_at = std::max<std::size_t>(64, 2 * kTable->size());
  }
  return keys;
}

StringMap::StringMap(const std::map<std::string, std::string>& map) {
  std::vector<value_type> entries(map.begin(), map.end());
  *this = FromEntries(std::move(entries));
}

// Equal keys are settled by std::map here, before FromEntries can apply its last-wins rule.
StringMap::StringMap(std::initializer_list<std::pair<const std::string, std::string>> entries)
    : StringMap(std::map<std::string, std::string>(entries)) {}

StringMap StringMap::FromEntries(std::vector<value_type> entries) {
  StringMap map;
  // Stable, so the last of equal keys is the last of its run.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const value_type& a, const value_type& b) { return a.first < b.first; });
  std::vector<value_type> unique;
  unique.reserve(entries.size());
  // The entries b=1, a=2, b=3 arrive here as a=2, b=1, b=3 and leave as a=2, b=3.
  for (const value_type& e : entries) {
    if (!unique.empty() && unique.back().first == e.first) {
      unique.back() = e;
    } else {
      unique.push_back(e);
    }
  }
  if (unique.empty()) return map;
  std::size_t key_text = 0;
  std::size_t value_text = 0;
  for (const value_type& e : unique) {
    key_text += e.first.size();
    value_text += e.second.size();
  }
  // For the keys "app" and "zone" the key block takes 4 + 8 + 7 = 19 bytes: count, offsets, text.
  const std::size_t offsets = sizeof(std::uint32_t) * unique.size();
  std::string keys;
  keys.reserve(sizeof(std::uint32_t) + offsets + key_text);
  PutU32(keys, static_cast<std::uint32_t>(unique.size()));
  AppendPackedTexts(keys, unique, [](const value_type& e) { return e.first; });
  std::string values;
  values.reserve(offsets + value_text);
  AppendPackedTexts(values, unique, [](const value_type& e) { return e.second; });
  map.rep_ = std::make_shared<const Rep>(Rep{InternKeys(std::move(keys)), std::move(values)});
  return map;
}

std::size_t StringMap::size() const { return rep_ ? ReadU32(rep_->keys->block.data()) : 0; }

// Needs 0 <= i < size(), so never an empty map. The views point into the shared blocks and stay
// valid while this map or a copy of it lives unchanged.
StringMap::value_type StringMap::Entry(std::ptrdiff_t i) const {
  const std::size_t n = size();
  return {
      PackedText(rep_->keys->block.data() + sizeof(std::uint32_t), n, static_cast<std::size_t>(i)),
      PackedText(rep_->values.data(), n, static_cast<std::size_t>(i))};
}

StringMap::const_iterator StringMap::find(std::string_view key) const {
  const const_iterator it = std::partition_point(
      begin(), end(), [&](const value_type& entry) { return entry.first < key; });
  // For an absent key the search stops at the next greater one, hence the equality check.
  return it != end() && (*it).first == key ? it : end();
}

std::string_view StringMap::at(std::string_view key) const {
  const const_iterator it = find(key);
  if (it == end()) throw std::out_of_range("StringMap::at: no such key");
  return (*it).second;
}

StringMap::operator std::map<std::string, std::string>() const {
  std::map<std::string, std::string> map;
  for (const auto& [key, value] : *this) map.emplace_hint(map.end(), key, value);
  return map;
}

bool operator==(const StringMap& a, const StringMap& b) {
  // Copies share `rep_` and empty maps have it null, so these compare equal without reading an
  // entry.
  return a.rep_ == b.rep_ || std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace norvane::kube
