/*
 * Checks encoding and decoding against tables of inputs and expected results. The encoder cases
 * cover each possible remainder of a three-byte group, while the decoder cases add line breaks and
 * malformed groups, for which the error message is compared as well.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <vector>

namespace norvane {
namespace {

TEST(Base64Test, Base64WithPadding) {
  // The explicit length of 3 keeps the trailing NUL byte, which a string made from the bare
  // literal would lose.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendBase64(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(DecodeBase64Test, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"Zm9vYmFy", true, "foobar"},
      {"Zm9v\r\nYmFy\n", true, "foobar"},
      {"AP8=", true, std::string("\x00\xff", 2)},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"Zm9", false, ""},        // not a whole group
      {"Zg=", false, ""},        // padding cut short
      {"Z===", false, ""},       // too much padding
      {"Zg==Zg==", false, ""},   // data after padding
      {"Zm=v", false, ""},       // data inside padding
      {"Zm9v YmFy", false, ""},  // blank
      {"Zm9v-_", false, ""},     // URL alphabet
      {"====", false, ""},
  };
  for (const auto& c : cases) {
    Result<std::string> got = DecodeBase64(c.in);
    // A mismatch must end the test here, because the branches below read the value or the error
    // according to the expected outcome.
    ASSERT_EQ(got.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      EXPECT_EQ(got.error().message(), "illegal base64 data") << c.in;
    }
  }
}

}  // namespace
}  // namespace norvane
