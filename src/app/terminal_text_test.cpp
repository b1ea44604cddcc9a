/*
 * Checks EscapeForTerminal against a table of inputs, each with the exact text expected.
 */
#include "app/terminal_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::app {
namespace {

using namespace std::string_literals;

TEST(EscapeForTerminalTest, ControlsAndBrokenBytesBecomeEscapes) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // The NUL case needs the s suffix, since a std::string made from a plain literal would end at
  // the NUL. The C1 case splits its literal because the 2 would otherwise be taken as a further
  // digit of the hex escape.
  const std::vector<Case> cases = {
      {"plain", "example.com/tier=batch", "example.com/tier=batch"},
      {"ESC sequences", "a\x1b[2J\x1b]0;title\a", "a\\x1b[2J\\x1b]0;title\\x07"},
      {"NUL, tab, line breaks", "a\0\t\n\rb"s, "a\\x00\\x09\\x0a\\x0db"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"backslash, so that an escape reads back one way", "a\\x1b", "a\\\\x1b"},
      {"C1 CSI in UTF-8",
       "a\xc2\x9b"
       "2J",
       "a\\xc2\\x9b2J"},
      {"first character past C1 kept", "\xc2\xa0", "\xc2\xa0"},
      {"UTF-8 kept", "M\xc3\xbcller \xe2\x82\xac \xf0\x9f\x94\x91",
       "M\xc3\xbcller \xe2\x82\xac \xf0\x9f\x94\x91"},
      {"bytes that are not UTF-8", "a\x9b\xff\xc3", "a\\x9b\\xff\\xc3"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeForTerminal(c.text), c.want) << c.name;
}

}  // namespace
}  // namespace norvane::app
