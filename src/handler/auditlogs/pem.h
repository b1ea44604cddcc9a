#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace norvane::auditlogs {

// One PEM block of a text: its label, its RFC 1421 header lines with the blank line that ends
// them (empty when there are none) and its base64 body as written (line breaks and blanks
// included), all views into the text.
struct PEMBlock {
  std::string_view Label;
  std::string_view Headers;
  std::string_view Body;
};

// Reads a text made of PEM blocks alone (RFC 7468 textual encoding, read laxly: a
// "-----BEGIN <label>-----" line, optional RFC 1421 header lines ended by a blank line, a
// base64 body that may hold blanks and empty lines, and the "-----END <label>-----" line with
// the same label), with nothing but blanks and line breaks before, between and after them.
// Nullopt when there is no block, a block is malformed, or any other text is there: whoever
// reads the text next could take explanatory text for something else.
std::optional<std::vector<PEMBlock>> ReadPEMBlocks(std::string_view text);

}  // namespace norvane::auditlogs
