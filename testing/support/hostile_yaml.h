#pragma once

// YAML texts that are small on disk and costly to read naively, for the tests of the readers
// that must stay bounded.

#include <string>

namespace norvane::testing {

// One anchored map of 20 000 keys under "a", then 5 000 keys "log" that alias it (249 KB):
// a reader that walks each use of the alias visits a hundred million entries.
std::string AliasedDuplicateKeys();

// A flow sequence nested `levels` deep: "[[[...]]]".
std::string NestedLists(int levels);

}  // namespace norvane::testing
