// The PEM reader; every part of a block read must be a view into the read text, and the
// blocks come in the text's order.
#include <cstdlib>
#include <string_view>

#include "handler/auditlogs/pem.h"

namespace {

bool Inside(std::string_view part, std::string_view text) {
  return part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto blocks = norvane::auditlogs::ReadPEMBlocks(text);
  if (!blocks) return 0;
  if (blocks->empty()) std::abort();
  const char* after_last = text.data();
  for (const norvane::auditlogs::PEMBlock& block : *blocks) {
    if (!Inside(block.Label, text) || !Inside(block.Headers, text) || !Inside(block.Body, text)) {
      std::abort();
    }
    if (block.Label.data() < after_last) std::abort();
    after_last = block.Body.data() + block.Body.size();
  }
  return 0;
}
