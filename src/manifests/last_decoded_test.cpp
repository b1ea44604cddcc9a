#include "manifests/last_decoded.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace norvane::manifests {
namespace {

TEST(LastDecodedTest, DecodesOnlyTextItHasNotDecodedWellLastTime) {
  LastDecoded<std::map<std::string, int>> last;
  std::vector<std::string> decoded;
  auto decode = [&](std::string_view text) -> Result<std::map<std::string, int>> {
    decoded.emplace_back(text);
    if (text == "bad") return Error("bad document");
    return std::map<std::string, int>{{std::string(text), static_cast<int>(text.size())}};
  };
  struct Step {
    std::string text;
    bool ok;
  } steps[] = {{"a", true},    {"a", true},    {"bb", true}, {"a", true},
               {"bad", false}, {"bad", false}, {"a", true},  {"a", true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    Result<std::map<std::string, int>> got = last.Decode(step.text, decode);
    ASSERT_EQ(got.ok(), step.ok);
    if (step.ok) {
      EXPECT_EQ(*got,
                (std::map<std::string, int>{{step.text, static_cast<int>(step.text.size())}}));
    } else {
      EXPECT_EQ(got.error().message(), "bad document");
    }
  }
  // A failure is decoded again on every read and leaves the last good text in place.
  EXPECT_EQ(decoded, (std::vector<std::string>{"a", "bb", "a", "bad", "bad"}));
}

}  // namespace
}  // namespace norvane::manifests
