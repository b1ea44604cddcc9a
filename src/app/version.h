#pragma once

#include <string>
#include <string_view>

namespace norvane::app {

// The release, e.g. "1.0.0".
std::string_view Version();
// The commit the binary was built from; empty when it was not built from a git checkout.
std::string_view Commit();
// What --version prints: "norvane 1.0.0 (commit 0123456789ab)", or "norvane 1.0.0".
std::string VersionText();

}  // namespace norvane::app
