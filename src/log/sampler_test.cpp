/*
 * Checks which calls the sampler lets through. The time is an argument, so many calls can share
 * one instant and a window can end without waiting.
 */
#include "log/sampler.h"

#include <gtest/gtest.h>

#include <vector>

namespace norvane::log::detail {
namespace {

using Clock = Sampler::Clock;
using std::chrono::milliseconds;

// The counts (1-based) of the calls that were let through among n calls at one instant.
std::vector<int> Passed(Sampler& sampler, Level level, std::string_view msg, int n,
                        Clock::time_point now) {
  std::vector<int> passed;
  for (int i = 1; i <= n; ++i) {
    if (sampler.Allow(level, msg, now)) passed.push_back(i);
  }
  return passed;
}

TEST(SamplerTest, FirstHundredThenEveryHundredth) {
  Sampler sampler;
  std::vector<int> passed = Passed(sampler, Level::kInfo, "m", 350, Clock::time_point());
  // The first 100 pass, then numbers 200 and 300; 350 calls do not reach 400.
  ASSERT_EQ(passed.size(), 102u);
  EXPECT_EQ(passed[99], 100);
  EXPECT_EQ(passed[100], 200);
  EXPECT_EQ(passed[101], 300);
}

TEST(SamplerTest, PairsOfLevelAndMessageCountApart) {
  Sampler sampler;
  Clock::time_point now;
  Passed(sampler, Level::kInfo, "m", 100, now);
  // This is call 101 for the pair, while the two below each start a count of their own.
  EXPECT_FALSE(sampler.Allow(Level::kInfo, "m", now));
  EXPECT_TRUE(sampler.Allow(Level::kWarn, "m", now));
  EXPECT_TRUE(sampler.Allow(Level::kInfo, "m2", now));
}

TEST(SamplerTest, NewWindowAfterOneSecond) {
  Sampler sampler;
  Clock::time_point start;
  Passed(sampler, Level::kInfo, "m", 100, start);
  EXPECT_FALSE(sampler.Allow(Level::kInfo, "m", start + milliseconds(999)));
  // The window ends at exactly 1000 ms. The count starts again there, so 100 of these 101 calls
  // pass.
  EXPECT_EQ(Passed(sampler, Level::kInfo, "m", 101, start + milliseconds(1000)).size(), 100u);
}

}  // namespace
}  // namespace norvane::log::detail
