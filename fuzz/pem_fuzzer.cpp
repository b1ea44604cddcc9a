// The PEM scanner; a block found must be a view into the scanned text.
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
  std::optional<norvane::auditlogs::PEMBlock> block = norvane::auditlogs::FindPEMBlock(text);
  if (block && (!Inside(block->Label, text) || !Inside(block->Body, text))) std::abort();
  return 0;
}
