#pragma once

#include <optional>
#include <string_view>

namespace norvane::auditlogs {

// One PEM block found in a text: its label and the base64 body as written (line breaks and
// blanks included), both views into the scanned text.
struct PEMBlock {
  std::string_view Label;
  std::string_view Body;
};

// Finds the first well-formed PEM block (RFC 7468 textual encoding, read laxly: a
// "-----BEGIN <label>-----" line, optional RFC 1421 header lines ended by a blank line, a
// base64 body that may hold blanks and empty lines, and the "-----END <label>-----" line with
// the same label). Text before, between and after blocks is allowed; a malformed block is
// skipped and the search goes on after its BEGIN line.
std::optional<PEMBlock> FindPEMBlock(std::string_view text);

}  // namespace norvane::auditlogs
