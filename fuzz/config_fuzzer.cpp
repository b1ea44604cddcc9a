// The configuration file's text.
#include <string_view>

#include "config/config.h"

// The result is dropped: rejecting bad text is normal, only crashes count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)norvane::config::DecodeConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
