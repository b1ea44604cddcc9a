#include "base/cut.h"

namespace norvane {

std::string_view CutHead(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Back off continuation bytes (10xxxxxx) so the head ends before a sequence's lead byte.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string CutMarker(std::size_t size) {
  return "... [cut, " + std::to_string(size) + " bytes in all]";
}

std::string Cut(std::string_view text, std::size_t limit) {
  std::string_view head = CutHead(text, limit);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + CutMarker(text.size());
}

}  // namespace norvane
