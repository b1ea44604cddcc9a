/*
 * Feeds a LineSplitter text cut at awkward points and compares the lines its callback receives
 * with the expected list. Split drives one splitter per case, and the table pairs the chunks with
 * the expected lines.
 */
#include "kube/internal/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::kube::internal {
namespace {

// Each line is copied into a string as it arrives, so the result doesn't depend on how long the
// view given to the callback stays valid.
std::vector<std::string> Split(const std::vector<std::string>& chunks, bool finish) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); });
  for (const std::string& chunk : chunks) splitter.Feed(chunk);
  if (finish) splitter.Finish();
  return lines;
}

TEST(LineSplitterTest, JoinsLinesAcrossChunkBoundaries) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    bool finish;
    std::vector<std::string> want;
  };
  // In the CRLF case the "\r" and "\n" after b come in separate chunks, yet the line is "b", and
  // empty lines yield nothing.
  const std::vector<Case> cases = {
      {"one chunk, many lines", {"{\"a\":1}\n{\"b\":2}\n"}, false, {"{\"a\":1}", "{\"b\":2}"}},
      {"a line cut in three", {"{\"a\"", ":", "1}\n"}, false, {"{\"a\":1}"}},
      {"cut right before the line end", {"abc", "\ndef\n"}, false, {"abc", "def"}},
      {"cut right after the line end", {"abc\n", "def\n"}, false, {"abc", "def"}},
      {"one byte at a time", {"a", "b", "\n", "c", "\n"}, false, {"ab", "c"}},
      {"CRLF and empty lines", {"a\r\n\r\n\n", "b\r", "\n"}, false, {"a", "b"}},
      {"unfinished line is held back", {"a\nb"}, false, {"a"}},
      {"unfinished line is passed on at a clean end", {"a\nb"}, true, {"a", "b"}},
      {"nothing at all", {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Split(c.chunks, c.finish), c.want);
  }
}

}  // namespace
}  // namespace norvane::kube::internal
