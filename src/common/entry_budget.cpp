/*
 * Keeps one running total over all Spend calls and throws at the collection whose entries push it
 * past the limit.
 */
#include "common/entry_budget.h"

#include <yaml-cpp/exceptions.h>

#include <string>

namespace norvane {

void EntryBudget::Spend(const YamlNode& at, std::size_t entries) {
  total_ += entries;
  if (total_ > kMax) {
    throw YAML::RepresentationException(
        at.Mark(),
        "document too large: more than " + std::to_string(kMax) + " entries with aliases expanded");
  }
}

}  // namespace norvane
