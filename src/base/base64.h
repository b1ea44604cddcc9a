#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace norvane {

// Appends `data` in standard base64 with padding.
void AppendBase64(std::string& out, std::string_view data);
std::string EncodeBase64(std::string_view data);

// Standard base64 with padding, as Go decodes []byte fields of API objects: line breaks
// (\r, \n) are ignored, anything else outside the alphabet is an error.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace norvane
