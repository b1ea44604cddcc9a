/*
 * Escapes text for JSON in one pass, copying unchanged stretches whole and breaking them only
 * where a byte needs an escape. Valid multi-byte sequences are skipped as a unit and stay in the
 * current stretch.
 */
#include "base/json_string.h"

#include "base/utf8.h"

namespace norvane {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJsonEscaped(std::string& out, std::string_view s) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (std::size_t n = Utf8SequenceLength(s, i)) {
        i += n;
        continue;
      }
    }
    // Everything from start up to i is unchanged text still owed to the output; it must go out
    // before the escape.
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 0x80) {
          out += "\\ufffd";
        } else {
          char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, sizeof esc);
        }
    }
    start = ++i;
  }
  out.append(s.data() + start, s.size() - start);
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  AppendJsonEscaped(out, text);
  out += '"';
}

}  // namespace norvane
