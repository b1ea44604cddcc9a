#include "handler/auditlogs/plain_text.h"

#include <optional>

namespace norvane::auditlogs {
namespace {

// Decodes the code point at the front of `text` and drops its bytes; nullopt when the bytes
// are not UTF-8 (a bad lead or continuation byte, a truncated, overlong or surrogate form, or
// a value beyond U+10FFFF).
std::optional<char32_t> takeCodePoint(std::string_view& text) {
  const auto lead = static_cast<unsigned char>(text.front());
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    text.remove_prefix(1);
    return lead;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2, value = lead & 0x1f, minimum = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, value = lead & 0x0f, minimum = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xc0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3f);
  }
  if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
    return std::nullopt;
  }
  text.remove_prefix(length);
  return value;
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool isSeparator(char32_t c) { return c == 0x2028 || c == 0x2029; }

}  // namespace

bool IsPlainText(std::string_view text, std::string_view allowed_controls) {
  while (!text.empty()) {
    std::optional<char32_t> c = takeCodePoint(text);
    if (!c || isSeparator(*c)) return false;
    if (isControl(*c) &&
        (*c > 0x7f || allowed_controls.find(static_cast<char>(*c)) == std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

}  // namespace norvane::auditlogs
