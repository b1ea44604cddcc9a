#pragma once

// Compares YamlTree with yaml-cpp's own loader on the same text.

#include <string>
#include <string_view>

namespace norvane::testing {

// The first difference between YAML::Load(text) and YamlTree::Load(text), or "" when they
// agree: the same exception text (but for the depth guard's, which YamlTree words and places its
// own way), or trees with
// the same node types, marks, scalars and their quoting, entries in order and first-key
// lookups, `depth` levels down (aliases may make cycles) and over the first hundred thousand
// nodes.
std::string YamlTreeDifference(std::string_view text, int depth);

}  // namespace norvane::testing
