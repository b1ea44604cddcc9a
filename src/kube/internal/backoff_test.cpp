/*
 * Fixing the jitter at 1.0 or 0.0 makes every wait follow from the base alone, so exact values can
 * be compared. The first test runs a table of failure sequences, each on a new fake clock and
 * Backoff; the second sets its own small limits. Steps within a sequence can't be reordered,
 * because each builds on the base that the one before it left.
 */
#include "kube/internal/backoff.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fake_env/fake_env.h"

namespace norvane::kube::internal {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(BackoffTest, WaitsBySequenceOfFailures) {
  struct Step {
    bool answered;
    milliseconds advance;  // clock moved before this failure
    milliseconds want;     // with the largest jitter: twice the base
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // As the wants are twice the base, the 30 s cap shows as 60 s and the 2 s cap as 4 s. The last
  // case sits on both sides of the reset limit: 121 s is past 120 s and gives 1600 ms again, while
  // exactly 120 s is not, so doubling goes on to 3200 ms.
  const std::vector<Case> cases = {
      {"answered failures double to the cap",
       {{true, 0ms, 1600ms},
        {true, 0ms, 3200ms},
        {true, 0ms, 6400ms},
        {true, 0ms, 12800ms},
        {true, 0ms, 25600ms},
        {true, 0ms, 51200ms},
        {true, 0ms, 60000ms},
        {true, 0ms, 60000ms}}},
      {"unanswered failures stay at their own cap however long the outage",
       {{false, 0ms, 1600ms},
        {false, 2s, 3200ms},
        {false, 4s, 4000ms},
        {false, 4s, 4000ms},
        {false, 4s, 4000ms}}},
      {"an answered failure after an outage goes on from the lower cap",
       {{false, 0ms, 1600ms}, {false, 0ms, 3200ms}, {false, 0ms, 4000ms}, {true, 0ms, 8000ms}}},
      {"unanswered after a long answered streak",
       {{true, 0ms, 1600ms},
        {true, 0ms, 3200ms},
        {true, 0ms, 6400ms},
        {true, 0ms, 12800ms},
        {false, 0ms, 4000ms}}},
      {"a quiet period starts over",
       {{true, 0ms, 1600ms}, {true, 0ms, 3200ms}, {true, 121s, 1600ms}, {true, 120s, 3200ms}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = std::make_shared<testing::FakeEnv>();
    Backoff backoff({}, env, [] { return 1.0; });
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      env->Advance(c.steps[i].advance);
      EXPECT_EQ(backoff.Next(c.steps[i].answered), c.steps[i].want) << "step " << i;
    }
  }
}

TEST(BackoffTest, NoJitterGivesTheBase) {
  Backoff backoff({.initial = 100ms, .max = 1s, .max_unanswered = 300ms},
                  std::make_shared<testing::FakeEnv>(), [] { return 0.0; });
  const std::vector<milliseconds> want = {100ms, 200ms, 300ms, 300ms};
  for (milliseconds w : want) EXPECT_EQ(backoff.Next(false), w);
  // The stored base kept doubling from the capped 300 ms, so 600 ms is waiting here, and the
  // answered cap of 1 s lets it through.
  EXPECT_EQ(backoff.Next(true), 600ms);
}

}  // namespace
}  // namespace norvane::kube::internal
