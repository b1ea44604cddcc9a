/*
 * Encodes and decodes padded base64 over a single alphabet string, from which the reverse lookup
 * table is computed at compile time, so the two directions cannot disagree. Encoding packs three
 * bytes into a 24-bit value and emits four 6-bit indexes; decoding gathers four characters back
 * into 24 bits. A decoding failure returns one fixed error and no partial output.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace norvane {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet map to -1, and so does '=', which is why the decoder handles padding
// before it looks a character up.
constexpr std::array<std::int8_t, 256> MakeTable() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr std::array<std::int8_t, 256> kTable = MakeTable();

}  // namespace

void AppendBase64(std::string& out, std::string_view data) {
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    char quad[] = {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63],
                   kAlphabet[v & 63]};
    out.append(quad, 4);
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return;
  // One or two bytes remain, and the missing ones count as zero bits. For "f" (0x66) the indexes
  // are 25 and 32, which gives "Zg" and then two padding signs.
  std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  char quad[] = {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63],
                 rest == 2 ? kAlphabet[v >> 6 & 63] : '=', '='};
  out.append(quad, 4);
}

std::string EncodeBase64(std::string_view data) {
  std::string out;
  AppendBase64(out, data);
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  const Error illegal("illegal base64 data");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;       // characters of the current group of four, padding included
  int padding = 0;     // '=' in the current group
  bool ended = false;  // a padded group ends the data
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (ended) return illegal;
    if (c == '=') {
      if (count < 2) return illegal;  // padding fills only the last one or two places
      ++padding;
      // Padding still shifts, so the group's real bytes end up at the same bit positions as in a
      // full group.
      bits <<= 6;
    } else {
      const std::int8_t v = kTable[static_cast<unsigned char>(c)];
      if (v < 0 || padding > 0) return illegal;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    if (++count == 4) {
      const char bytes[3] = {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
                             static_cast<char>(bits)};
      // Each padding sign stands for one absent byte: "Zm8=" yields two bytes, "Zg==" one.
      out.append(bytes, static_cast<std::size_t>(3 - padding));
      ended = padding > 0;
      bits = 0;
      count = 0;
      padding = 0;
    }
  }
  // The input ended inside a group, as "Zm9" does with a count of 3.
  if (count != 0) return illegal;
  return out;
}

}  // namespace norvane
