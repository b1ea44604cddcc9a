/*
 * Checks when LastDecoded calls the decode function and when it answers from what it kept, and
 * that instances with different state types take turns decoding. The first test records each text
 * that reaches the decoder; the second starts another decode from inside a running one and looks
 * for an overlap.
 */
#include "manifests/last_decoded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace norvane::manifests {
namespace {

TEST(LastDecodedTest, DecodesOnlyTextItHasNotDecodedLastTime) {
  LastDecoded<std::map<std::string, int>> last;
  std::vector<std::string> decoded;
  auto decode = [&](std::string_view text) -> Result<std::map<std::string, int>> {
    decoded.emplace_back(text);
    if (text.starts_with("bad")) return Error("bad document");
    return std::map<std::string, int>{{std::string(text), static_cast<int>(text.size())}};
  };
  struct Step {
    std::string text;
    bool ok;
  } steps[] = {{"a", true},    {"a", true},     {"bb", true},  {"a", true},
               {"bad", false}, {"bad", false},  {"a", true},   {"a", true},
               {"bad", false}, {"bad!", false}, {"bad", false}};
  // Eleven steps give six decodes. The third "a" is decoded again because "bb" took the good slot,
  // but the "a" after the two "bad" steps is not, and "bad!" pushes "bad" out of the refused slot.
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
  // A refused text is decoded once while it stays the last refused one, and leaves the last
  // good text in place.
  EXPECT_EQ(decoded, (std::vector<std::string>{"a", "bb", "a", "bad", "bad!", "bad"}));
}

TEST(LastDecodedTest, DocumentsOfDifferentKindsAreNotDecodedAtTheSameTime) {
  LastDecoded<std::map<std::string, int>> labels;
  LastDecoded<std::vector<std::string>> taints;
  std::atomic<bool> labels_decoding{false};
  std::atomic<bool> overlapped{false};
  std::thread other;
  auto decode_labels = [&](std::string_view) -> Result<std::map<std::string, int>> {
    labels_decoding = true;
    // Started while this decode holds the shared mutex. The two instances have separate mutexes of
    // their own, so only the shared one makes the taints decode wait.
    other = std::thread([&] {
      Result<std::vector<std::string>> got =
          taints.Decode("t", [&](std::string_view text) -> Result<std::vector<std::string>> {
            if (labels_decoding) overlapped = true;
            return std::vector<std::string>{std::string(text)};
          });
      EXPECT_TRUE(got.ok());
    });
    // Gives the other decode every chance to start while this one is still running.
    for (int i = 0; i < 10000; ++i) std::this_thread::yield();
    // Cleared before the shared mutex is released, so a decode that waited its turn reads false.
    labels_decoding = false;
    return std::map<std::string, int>{};
  };
  EXPECT_TRUE(labels.Decode("l", decode_labels).ok());
  // Joining inside decode_labels would deadlock, as the other thread needs the mutex held there.
  other.join();
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace norvane::manifests
