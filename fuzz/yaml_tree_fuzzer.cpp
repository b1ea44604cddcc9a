// The compact YAML tree of the desired-state decoders against yaml-cpp's own loader: any
// difference (structure, marks, scalars, lookups, error texts) is a crash.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "yaml_tree/yaml_tree_compare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string difference = norvane::testing::YamlTreeDifference(text, 8);
  if (!difference.empty()) {
    std::fprintf(stderr, "%s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
