// Desired-state YAML documents, as group maps and as one-group records.
#include <string_view>

#include "common/documents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)norvane::DecodeLabelsState(text);
  (void)norvane::DecodeTaintsState(text);
  (void)norvane::DecodeNodegroupLabelsState(text);
  (void)norvane::DecodeNodegroupTaintsState(text);
  return 0;
}
