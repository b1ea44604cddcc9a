/*
 * Runs ParseRequestHead over a table of raw requests, one row for each form it has to accept or
 * refuse. A row holds the received bytes and the expected status, and for a complete head also the
 * expected fields. The loop cuts each request to the limit before parsing, as a reader with a
 * bounded buffer would, then compares the status first and the fields only when a complete head
 * was both expected and found.
 */
#include "app/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::app {
namespace {

using namespace std::string_literals;

// Has to exceed the longest row that should complete, which is "same length twice" with 17 + 9 +
// 19 + 19 + 2 = 66 bytes. A kIncomplete row must stay below it too, because input that fills the
// limit without an end turns into kTooLarge.
constexpr std::size_t kLimit = 96;

// An aggregate whose defaults suit a refused request, so such rows stop after the status and
// successful ones name just the fields up to the last that differs.
struct Case {
  std::string name;
  std::string received;
  HeadStatus status;
  // With kComplete:
  std::string method = "";
  std::string path = "";
  bool has_body = false;
  bool close = false;
  // Zero is free to serve as the marker, since a complete head has at least a request line and a
  // blank line.
  std::size_t size = 0;  // 0: the whole of `received`
};

TEST(ParseRequestHead, ReadsOrRefusesEachForm) {
  // In "second request left" the first head takes 17 + 9 + 2 = 28 bytes, and the size must stop
  // there so that the next request can be read from that offset. Both kTooLarge rows have 19 bytes
  // before the filler, so the cut at 96 falls inside it and the parser sees the same bytes,
  // whether or not an end follows. The NUL row needs its s suffix: built from a plain literal, the
  // string would end at the NUL.
  const std::vector<Case> cases = {
      {"plain", "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", HeadStatus::kComplete, "GET",
       "/metrics"},
      {"bare line feeds", "HEAD /metrics HTTP/1.1\nHost: a\n\n", HeadStatus::kComplete, "HEAD",
       "/metrics"},
      {"query dropped", "GET /metrics?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", HeadStatus::kComplete,
       "GET", "/metrics"},
      {"empty lines first", "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", HeadStatus::kComplete,
       "GET", "/"},
      {"second request left",
       "GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n",
       HeadStatus::kComplete, "GET", "/a", false, false, 28},
      {"zero length", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
       HeadStatus::kComplete, "GET", "/"},
      {"length", "POST / HTTP/1.1\r\nHost: a\r\ncontent-length: 1073741824\r\n\r\n",
       HeadStatus::kComplete, "POST", "/", true},
      {"same length twice",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
       HeadStatus::kComplete, "POST", "/", true},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadStatus::kComplete, "POST", "/", true},
      {"connection close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Close\r\n\r\n",
       HeadStatus::kComplete, "GET", "/", false, true},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", HeadStatus::kComplete, "GET", "/", false, true},
      {"HTTP/1.0 with a host", "GET / HTTP/1.0\r\nHost: a\r\n\r\n", HeadStatus::kComplete, "GET",
       "/", false, true},
      {"empty host, tab and obs-text in values", "GET / HTTP/1.1\r\nHost:\r\nX: a\tb \xff\r\n\r\n",
       HeadStatus::kComplete, "GET", "/"},
      {"empty", "", HeadStatus::kIncomplete},
      {"half a line", "GET /metr", HeadStatus::kIncomplete},
      {"no blank line yet", "GET / HTTP/1.1\r\nHost: a\r\n", HeadStatus::kIncomplete},
      {"limit reached without an end", "GET / HTTP/1.1\r\nX: " + std::string(kLimit, 'a'),
       HeadStatus::kTooLarge},
      {"end past the limit", "GET / HTTP/1.1\r\nX: " + std::string(kLimit, 'a') + "\r\n\r\n",
       HeadStatus::kTooLarge},
      {"bad request line, rest not needed", "GARBAGE\r\n", HeadStatus::kMalformed},
      {"no version", "GET /\r\n\r\n", HeadStatus::kMalformed},
      {"other version", "GET / HTTP/2.0\r\n\r\n", HeadStatus::kMalformed},
      {"space in target", "GET /a b HTTP/1.1\r\n\r\n", HeadStatus::kMalformed},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n", HeadStatus::kMalformed},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", HeadStatus::kMalformed},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", HeadStatus::kMalformed},
      {"folded line", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", HeadStatus::kMalformed},
      {"length not a number", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n",
       HeadStatus::kMalformed},
      {"negative length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n",
       HeadStatus::kMalformed},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nContent-Length: 9\r\n\r\n",
       HeadStatus::kMalformed},
      // A reader that ends lines at CR would see a length, and a body, here.
      {"bare CR inside a value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\rContent-Length: 30\r\n\r\n",
       HeadStatus::kMalformed},
      {"bare CR before CRLF", "GET / HTTP/1.1\r\nHost: a\r\r\n\r\n", HeadStatus::kMalformed},
      {"bare CR after the blank line's CR", "GET / HTTP/1.1\r\nHost: a\r\n\r\r\n",
       HeadStatus::kMalformed},
      {"ESC in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: \x1b[2J\r\n\r\n", HeadStatus::kMalformed},
      {"NUL in a value", "GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n"s, HeadStatus::kMalformed},
      {"DEL in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: \x7f\r\n\r\n", HeadStatus::kMalformed},
      {"HTTP/1.1 without a host", "GET / HTTP/1.1\r\nX: a\r\n\r\n", HeadStatus::kMalformed},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", HeadStatus::kMalformed},
      {"HTTP/1.0 with two hosts", "GET / HTTP/1.0\r\nHost: a\r\nHOST: b\r\n\r\n",
       HeadStatus::kMalformed},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message; the checks below do not stop the loop, so one run
    // can report several rows.
    SCOPED_TRACE(c.name);
    // The server never holds more than the limit.
    const ParsedHead parsed =
        ParseRequestHead(std::string_view(c.received).substr(0, kLimit), kLimit);
    EXPECT_EQ(parsed.status, c.status);
    // Refused input comes back with an empty head, so comparing its fields would only bury the
    // status mismatch under further failures.
    if (c.status != HeadStatus::kComplete || parsed.status != HeadStatus::kComplete) continue;
    // The method and path are views into c.received, which outlives them: the cut above is made on
    // a string_view and copies nothing.
    EXPECT_EQ(parsed.head.method, c.method);
    EXPECT_EQ(parsed.head.path, c.path);
    EXPECT_EQ(parsed.head.has_body, c.has_body);
    EXPECT_EQ(parsed.head.close, c.close);
    // With leading empty lines the whole input still counts: "empty lines first" expects 4 + 16 +
    // 9 + 2 = 31 bytes.
    EXPECT_EQ(parsed.head.size, c.size == 0 ? c.received.size() : c.size);
  }
}

}  // namespace
}  // namespace norvane::app
