/*
 * Walks the text one code point at a time, taking ASCII bytes directly and measuring longer
 * sequences with Utf8SequenceLength, and refuses at the first one not allowed.
 */
#include "handler/auditlogs/plain_text.h"

#include "base/utf8.h"

namespace norvane::auditlogs {

bool IsPlainText(std::string_view text, std::string_view allowed_controls) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 || c == 0x7f) && allowed_controls.find(text[i]) == std::string_view::npos) {
        return false;
      }
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(text, i);
    // A length of zero would leave the index in place and loop forever, so it counts as a refusal.
    if (length == 0) return false;
    const std::string_view sequence = text.substr(i, length);
    // The C1 controls (U+0080 to U+009F) and the line and paragraph separators.
    if ((c == 0xC2 && static_cast<unsigned char>(sequence[1]) <= 0x9F) ||
        sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9") {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace norvane::auditlogs
