/*
 * Table tests for trimming and for both escapers, each input being checked as a path segment and
 * as a query value.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane {
namespace {

TEST(StringsTest, StripAsciiWhitespace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  token\n", "token"},
      {"a b", "a b"},
      {"\r\nvalue \t", "value"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII white space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripAsciiWhitespace(in), want) << in;
}

TEST(StringsTest, PercentEscapes) {
  struct Case {
    std::string in;
    std::string segment;
    std::string query;
  };
  // The two wanted columns differ only for the space. Escaping works on bytes, so "é" becomes two
  // escapes, and the explicit length of 2 keeps the leading zero byte from ending the string.
  const std::vector<Case> cases = {
      {"plain-text_1.2~", "plain-text_1.2~", "plain-text_1.2~"},
      {"a b", "a%20b", "a+b"},
      {"a/b?c#d&e=f", "a%2Fb%3Fc%23d%26e%3Df", "a%2Fb%3Fc%23d%26e%3Df"},
      {"%+", "%25%2B", "%25%2B"},
      {std::string("\x00\xff", 2), "%00%FF", "%00%FF"},
      {"é", "%C3%A9", "%C3%A9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapePathSegment(c.in), c.segment) << c.in;
    EXPECT_EQ(EscapeQueryValue(c.in), c.query) << c.in;
  }
}

}  // namespace
}  // namespace norvane
