/*
 * Generates YAML whose cost to a reader comes from repeated aliases or from deep nesting.
 */
#include "support/hostile_yaml.h"

namespace norvane::testing {

std::string AliasedDuplicateKeys() {
  std::string text = "a: &a\n";
  for (int i = 0; i < 20'000; ++i) text += "  " + std::to_string(i) + ": 1\n";
  for (int i = 0; i < 5'000; ++i) text += "log: *a\n";
  return text;
}

// levels must not be negative, as the cast would turn it into a huge length; 2 gives "[[]]".
std::string NestedLists(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']') + "\n";
}

}  // namespace norvane::testing
