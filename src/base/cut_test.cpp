#include "base/cut.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

TEST(CutTest, KeepsShortTextsAndCutsLongOnesWithTheirLength) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", 4, ""},
      {"shorter than the limit", "abc", 4, "abc"},
      {"exactly the limit", "abcd", 4, "abcd"},
      {"one byte over", "abcde", 4, "abcd... [cut, 5 bytes in all]"},
      // "é" is two bytes (C3 A9): a cut inside it keeps the whole sequence out.
      {"limit inside a sequence", "ab\xC3\xA9z", 3, "ab... [cut, 5 bytes in all]"},
      {"limit after a sequence", "ab\xC3\xA9z", 4, "ab\xC3\xA9... [cut, 5 bytes in all]"},
      // A four-byte sequence (U+1F600) cut after any of its first three bytes.
      {"inside a four-byte sequence", "\xF0\x9F\x98\x80x", 3, "... [cut, 5 bytes in all]"},
      {"limit zero", "a", 0, "... [cut, 1 bytes in all]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Cut(c.text, c.limit), c.want) << c.name;
  }
}

TEST(CutTest, DefaultLimitBoundsHugeValues) {
  const std::string port(900'000, '7');
  const std::string cut = Cut(port);
  EXPECT_EQ(cut, std::string(kMaxQuotedSize, '7') + "... [cut, 900000 bytes in all]");
  EXPECT_EQ(Cut(std::string(kMaxQuotedSize, 'x')), std::string(kMaxQuotedSize, 'x'));
}

}  // namespace
}  // namespace norvane
