#include "app/terminal_text.h"

#include <algorithm>

#include "base/utf8.h"

namespace norvane::app {
namespace {

void AppendEscapedByte(std::string& out, char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(byte);
  out += "\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Whether the character of `length` bytes at text[i] is a control character: C0, DEL, or C1
// (U+0080 to U+009F: 0xC2, then a byte below 0xA0).
bool IsControl(std::string_view text, std::size_t i, std::size_t length) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (length == 1) return c < 0x20 || c == 0x7f;
  return length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
}

}  // namespace

std::string EscapeForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80 ? 1 : Utf8SequenceLength(text, i);
    if (c == '\\') {
      out += "\\\\";
    } else if (length == 0) {
      AppendEscapedByte(out, text[i]);  // not UTF-8: the byte alone
    } else if (IsControl(text, i, length)) {
      for (std::size_t k = 0; k < length; ++k) AppendEscapedByte(out, text[i + k]);
    } else {
      out.append(text, i, length);
    }
    i += std::max<std::size_t>(length, 1);
  }
  return out;
}

}  // namespace norvane::app
