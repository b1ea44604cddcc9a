/*
 * Runs a table of inputs through the quoting function, comparing the exact output and then parsing
 * it with an independent JSON library.
 */
#include "base/json_string.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace norvane {
namespace {

TEST(JsonStringTest, EscapesIntoValidJson) {
  struct Case {
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {"plain text", R"("plain text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\b\x1f\x00", 3), R"("\u0008\u001f\u0000")"},
      {"\x7f<>&", "\"\x7f<>&\""},
      {"é 日本 😀", "\"é 日本 😀\""},
      {"a\xc3", R"("a\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe6\x97", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_NO_THROW((void)nlohmann::json::parse(out)) << out;
  }
}

}  // namespace
}  // namespace norvane
