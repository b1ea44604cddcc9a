/*
 * Returns the release and commit that two macros supply, and joins them into one text without an
 * empty commit.
 */
#include "app/version.h"

namespace norvane::app {

std::string_view Version() { return NORVANE_VERSION; }

std::string_view Commit() { return NORVANE_COMMIT; }

std::string VersionText() {
  std::string text = "norvane " + std::string(Version());
  if (!Commit().empty()) text += " (commit " + std::string(Commit()) + ")";
  return text;
}

}  // namespace norvane::app
