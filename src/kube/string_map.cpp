#include "kube/string_map.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace norvane::kube {

namespace {

std::uint32_t ReadU32(const char* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

StringMap::StringMap(const std::map<std::string, std::string>& map) {
  std::vector<value_type> entries(map.begin(), map.end());
  *this = FromEntries(std::move(entries));
}

StringMap::StringMap(std::initializer_list<std::pair<const std::string, std::string>> entries)
    : StringMap(std::map<std::string, std::string>(entries)) {}

StringMap StringMap::FromEntries(std::vector<value_type> entries) {
  StringMap map;
  // Stable, so the last of equal keys is the last of its run.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const value_type& a, const value_type& b) { return a.first < b.first; });
  std::vector<value_type> unique;
  unique.reserve(entries.size());
  for (const value_type& e : entries) {
    if (!unique.empty() && unique.back().first == e.first) {
      unique.back() = e;
    } else {
      unique.push_back(e);
    }
  }
  if (unique.empty()) return map;
  std::size_t text = 0;
  for (const value_type& e : unique) text += e.first.size() + e.second.size();
  const std::size_t header = sizeof(std::uint32_t) * (1 + 2 * unique.size());
  std::string block;
  block.reserve(header + text);
  auto put = [&](std::uint32_t value) {
    block.append(reinterpret_cast<const char*>(&value), sizeof value);
  };
  put(static_cast<std::uint32_t>(unique.size()));
  std::uint32_t end = 0;
  for (const value_type& e : unique) {
    put(end += static_cast<std::uint32_t>(e.first.size()));
    put(end += static_cast<std::uint32_t>(e.second.size()));
  }
  for (const value_type& e : unique) block.append(e.first).append(e.second);
  map.block_ = std::make_shared<const std::string>(std::move(block));
  return map;
}

std::size_t StringMap::size() const { return block_ ? ReadU32(block_->data()) : 0; }

StringMap::value_type StringMap::Entry(std::ptrdiff_t i) const {
  const char* data = block_->data();
  const std::size_t n = ReadU32(data);
  const char* ends = data + sizeof(std::uint32_t);
  const char* text = ends + sizeof(std::uint32_t) * 2 * n;
  const std::uint32_t key_begin = i == 0 ? 0 : ReadU32(ends + sizeof(std::uint32_t) * (2 * i - 1));
  const std::uint32_t key_end = ReadU32(ends + sizeof(std::uint32_t) * (2 * i));
  const std::uint32_t value_end = ReadU32(ends + sizeof(std::uint32_t) * (2 * i + 1));
  return {std::string_view(text + key_begin, key_end - key_begin),
          std::string_view(text + key_end, value_end - key_end)};
}

StringMap::const_iterator StringMap::find(std::string_view key) const {
  const const_iterator it = std::partition_point(
      begin(), end(), [&](const value_type& entry) { return entry.first < key; });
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
  return a.block_ == b.block_ || std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace norvane::kube
