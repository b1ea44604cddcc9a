// The metrics listener's request head parser, with the limit it reads at most. A complete
// head lies within the text and the limit, its views inside it, holds no CR but before LF,
// and it reads the same alone.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "app/http_request.h"

namespace {

bool Inside(std::string_view part, std::string_view text) {
  return part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size();
}

bool HasBareCr(std::string_view text) {
  for (std::size_t at = text.find('\r'); at != std::string_view::npos;
       at = text.find('\r', at + 1)) {
    if (at + 1 == text.size() || text[at + 1] != '\n') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using norvane::app::HeadStatus;
  constexpr std::size_t kLimit = 8 * 1024;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const norvane::app::ParsedHead parsed = norvane::app::ParseRequestHead(text, kLimit);
  if (parsed.status != HeadStatus::kComplete) return 0;
  const norvane::app::RequestHead& head = parsed.head;
  if (head.size == 0 || head.size > std::min(size, kLimit)) std::abort();
  if (!Inside(head.method, text.substr(0, head.size)) || !Inside(head.path, text)) std::abort();
  if (HasBareCr(text.substr(0, head.size))) std::abort();
  const norvane::app::ParsedHead alone =
      norvane::app::ParseRequestHead(text.substr(0, head.size), kLimit);
  if (alone.status != HeadStatus::kComplete || alone.head.size != head.size ||
      alone.head.has_body != head.has_body || alone.head.close != head.close) {
    std::abort();
  }
  return 0;
}
