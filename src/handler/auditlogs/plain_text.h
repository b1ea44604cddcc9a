#pragma once

#include <string_view>

namespace norvane::auditlogs {

// True when `text` is valid UTF-8 without control characters (C0, DEL, C1) other than those
// in `allowed_controls`, and without the Unicode line and paragraph separators. Values go
// into Fluent Bit's line-oriented configuration as they are, so anything else could end a
// line there or read differently.
bool IsPlainText(std::string_view text, std::string_view allowed_controls = {});

}  // namespace norvane::auditlogs
