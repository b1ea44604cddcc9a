/*
 * Checks the pacing of repeated texts with made-up times passed to Allow, so a period of a minute
 * costs no waiting.
 */
#include "log/pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::log {
namespace {

using namespace std::chrono_literals;

TEST(PacerTest, LetsEachTextThroughOncePerPeriodWithTheCountHeldBack) {
  struct Step {
    std::chrono::milliseconds at;
    std::string text;
    std::optional<std::uint64_t> want;
  };
  // The lines at 1000, 30000 and 59999 ms are held back, so the one at 60000 reports 3. The first
  // text then starts a new period, and only 60001 counts towards the 1 at 200000.
  const std::vector<Step> steps = {
      {0ms, "403 forbidden", 0},
      {1000ms, "403 forbidden", std::nullopt},
      {2000ms, "404 not found", 0},  // another text has a period of its own
      {30000ms, "403 forbidden", std::nullopt},
      {59999ms, "403 forbidden", std::nullopt},
      {60000ms, "403 forbidden", 3},
      {60001ms, "403 forbidden", std::nullopt},
      {62000ms, "404 not found", 0},
      {200000ms, "403 forbidden", 1},
  };
  Pacer pacer(60s);
  const Pacer::Clock::time_point start;
  for (const Step& step : steps) {
    EXPECT_EQ(pacer.Allow(step.text, start + step.at), step.want)
        << step.text << " at " << step.at.count() << " ms";
  }
}

TEST(PacerTest, ForgetsTextsWhosePeriodHasEndedWhenThereAreMany) {
  Pacer pacer(60s);
  const Pacer::Clock::time_point start;
  // The texts come exactly one period apart, so when the 65th arrives the 64 before it have ended
  // and can be dropped.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(pacer.Allow("error " + std::to_string(i), start + i * 1min), 0u) << i;
  }
  // Texts still within their period are kept: a repeat is held back.
  EXPECT_EQ(pacer.Allow("error 999", start + 999min + 1s), std::nullopt);
}

}  // namespace
}  // namespace norvane::log
