/*
 * Trims and percent-escapes text byte by byte, independent of locale. Both public escapers share
 * one routine and differ only in how a space is written.
 */
#include "base/strings.h"

namespace norvane {
namespace {

constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";
constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string PercentEscape(std::string_view text, bool space_as_plus) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so bytes from 0x80 up give table indexes of 0 to 15: 0xff becomes %FF.
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string_view StripAsciiWhitespace(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(kAsciiWhitespace);
  if (begin == std::string_view::npos) return {};
  // A non-space byte exists here, so the second search succeeds: "  token\n" has begin 2 and last
  // 6, giving length 5. The result points into the caller's text.
  return text.substr(begin, text.find_last_not_of(kAsciiWhitespace) - begin + 1);
}

std::string EscapePathSegment(std::string_view text) { return PercentEscape(text, false); }

std::string EscapeQueryValue(std::string_view text) { return PercentEscape(text, true); }

}  // namespace norvane
