#pragma once

#include <string>
#include <string_view>

namespace norvane {

// The text escaped for use inside a JSON string (no quotes): '"', '\\' and control characters
// escaped, valid UTF-8 kept as it is, and each byte that is not part of valid UTF-8 written as
// U+FFFD, as Go's encoding/json does. Whatever the input, the result is valid JSON.
void AppendJsonEscaped(std::string& out, std::string_view text);
// The same in quotes: one JSON string value.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace norvane
