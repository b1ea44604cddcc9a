#pragma once

// Texts packed into one block for immutable tables that outlive thousands of copies: n end
// offsets (32 bits each, in the machine's order), then the texts one after another.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace norvane {

inline std::uint32_t ReadU32(const char* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

inline void PutU32(std::string& block, std::uint32_t value) {
  block.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Packs the texts `text(item)` of `items` in order: their end offsets, then the texts.
template <typename Items, typename Text>
void AppendPackedTexts(std::string& block, const Items& items, Text text) {
  std::uint32_t end = 0;
  for (const auto& item : items)
    PutU32(block, end += static_cast<std::uint32_t>(text(item).size()));
  for (const auto& item : items) block.append(text(item));
}

// Text i of the `n` texts packed at `ends`.
inline std::string_view PackedText(const char* ends, std::size_t n, std::size_t i) {
  const char* text = ends + sizeof(std::uint32_t) * n;
  const std::uint32_t begin = i == 0 ? 0 : ReadU32(ends + sizeof(std::uint32_t) * (i - 1));
  const std::uint32_t end = ReadU32(ends + sizeof(std::uint32_t) * i);
  return {text + begin, end - begin};
}

}  // namespace norvane
