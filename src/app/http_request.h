#pragma once

#include <cstddef>
#include <string_view>

namespace norvane::app {

// The head of an HTTP/1.x request: its request line and header fields, up to the blank line.
// A server that serves no request body reads only this much.
struct RequestHead {
  std::string_view method;
  std::string_view path;  // the request target without its query
  bool has_body = false;  // a non-zero Content-Length, or any Transfer-Encoding
  bool close = false;     // HTTP/1.0 or "Connection: close": no further request follows
  std::size_t size = 0;   // bytes of the head, leading empty lines and the blank line included
};

enum class HeadStatus {
  kIncomplete,  // no blank line yet, and room for more
  kComplete,
  kTooLarge,   // more than the limit without the head's end
  kMalformed,  // not a request line and header fields as RFC 9112 writes them
};

struct ParsedHead {
  HeadStatus status = HeadStatus::kIncomplete;
  RequestHead head;  // with kComplete; its views point into the parsed text
};

// Reads the request head at the start of `received`, which is at most `max_bytes` long. Lines
// end in CRLF or a bare LF; empty lines before the request line are skipped, as RFC 9112 asks.
// The head is checked as strictly as a request that a proxy could read otherwise needs: no
// CR but before LF, no control character in a field value, no white space before a colon, no
// folded line, one valid Content-Length, and one Host (none allowed in HTTP/1.0).
ParsedHead ParseRequestHead(std::string_view received, std::size_t max_bytes);

}  // namespace norvane::app
