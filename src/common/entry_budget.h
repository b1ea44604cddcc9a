#pragma once

// The bound on how far aliases may expand a YAML document as a decoder reads it. Aliases let
// a small text name one collection many times, and a decoder reads each use anew, so the
// entries that decoding will visit (map entries and list items) are counted first, with
// aliases expanded, from the sizes of the collections. The bound is far above any real
// cluster's or host's needs.

#include <cstddef>

#include "common/yaml_tree.h"

namespace norvane {

class EntryBudget {
 public:
  static constexpr std::size_t kMax = 1'000'000;

  // Counts the `entries` of the collection `at`; past kMax, throws a
  // YAML::RepresentationException at its place: "document too large: more than 1000000
  // entries with aliases expanded".
  void Spend(const YamlNode& at, std::size_t entries);

 private:
  std::size_t total_ = 0;
};

}  // namespace norvane
