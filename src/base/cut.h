#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvane {

// How much of an outside value (a configured text, a server's message) a log line or an error
// quotes: enough to recognise it, never enough to flood a log.
inline constexpr std::size_t kMaxQuotedSize = 1024;

// The first `limit` bytes of `text`, shortened so that no UTF-8 sequence is split; `text`
// itself when it is no longer than `limit`.
std::string_view CutHead(std::string_view text, std::size_t limit = kMaxQuotedSize);

// What follows a cut head: "... [cut, 900000 bytes in all]" for a text of `size` bytes.
std::string CutMarker(std::size_t size);

// `text` when it is no longer than `limit`, else its head and the marker.
std::string Cut(std::string_view text, std::size_t limit = kMaxQuotedSize);

}  // namespace norvane
