/*
 * Checks the waits and failure counts of the per-item back-off, the token bucket and the two
 * combined. The bucket's clock is a fake one moved by hand, so each expected wait follows from the
 * reservations and advances before it, and the order of calls matters.
 */
#include "kube/rate_limiter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_env/fake_env.h"

namespace norvane::kube {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Truncates to whole milliseconds, so a wait that floating-point arithmetic and rounding up push a
// few nanoseconds past the exact figure still compares equal.
Ms ToMs(Env::Duration d) { return std::chrono::duration_cast<Ms>(d); }

TEST(ItemExponentialFailureRateLimiterTest, DoublesPerFailureUpToTheCap) {
  struct Case {
    std::string name;
    Env::Duration base, max;
    std::vector<Env::Duration> want;
  };
  // Uncapped, the second case would run 1, 2, 4, 8 s; the last two are cut to 3 s.
  const std::vector<Case> cases = {
      {"controller numbers", 5ms, 1000s, {5ms, 10ms, 20ms, 40ms, 80ms, 160ms}},
      {"capped", 1s, 3s, {1s, 2s, 3s, 3s}},
      {"base above cap", 10s, 3s, {3s, 3s}},
  };
  for (const auto& c : cases) {
    ItemExponentialFailureRateLimiter<std::string> limiter(c.base, c.max);
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(limiter.When("a"), c.want[i]) << c.name << " failure " << i;
    }
    EXPECT_EQ(limiter.NumRequeues("a"), static_cast<int>(c.want.size())) << c.name;
  }
}

TEST(ItemExponentialFailureRateLimiterTest, ItemsAreCountedApartAndForgetResets) {
  ItemExponentialFailureRateLimiter<std::string> limiter(5ms, 1000s);
  EXPECT_EQ(limiter.When("a"), 5ms);
  EXPECT_EQ(limiter.When("a"), 10ms);
  EXPECT_EQ(limiter.When("b"), 5ms);
  EXPECT_EQ(limiter.NumRequeues("a"), 2);
  EXPECT_EQ(limiter.NumRequeues("b"), 1);
  EXPECT_EQ(limiter.NumRequeues("never"), 0);
  limiter.Forget("a");
  EXPECT_EQ(limiter.NumRequeues("a"), 0);
  EXPECT_EQ(limiter.When("a"), 5ms);
  EXPECT_EQ(limiter.NumRequeues("b"), 1);
}

TEST(ItemExponentialFailureRateLimiterTest, ManyFailuresStayAtTheCap) {
  ItemExponentialFailureRateLimiter<int> limiter(5ms, 1000s);
  Env::Duration last{};
  // 2^n leaves the range of a double near n = 1024 and becomes infinity, which still compares
  // above the cap.
  for (int i = 0; i < 2000; ++i) last = limiter.When(1);
  EXPECT_EQ(last, 1000s);
}

TEST(TokenBucketTest, FullAtStartThenOneTokenPerTenthOfASecond) {
  auto env = std::make_shared<testing::FakeEnv>();
  TokenBucket bucket(10, 100, env);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bucket.Reserve(), 0ms) << "token " << i;
  // Debt grows by one token per reservation.
  EXPECT_EQ(ToMs(bucket.Reserve()), 100ms);
  EXPECT_EQ(ToMs(bucket.Reserve()), 200ms);
  env->Advance(200ms);  // pays the debt exactly
  // A debt of two plus 0.2 s x 10 gives 0 tokens, and this reservation takes it to -1, a wait of
  // 100 ms.
  EXPECT_EQ(ToMs(bucket.Reserve()), 100ms);
  env->Advance(1h);  // refills only up to the burst
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bucket.Reserve(), 0ms) << "token " << i;
  EXPECT_EQ(ToMs(bucket.Reserve()), 100ms);
}

TEST(TokenBucketTest, PartialRefillRoundsTheWaitUp) {
  auto env = std::make_shared<testing::FakeEnv>();
  TokenBucket bucket(10, 1, env);
  EXPECT_EQ(bucket.Reserve(), 0ms);
  env->Advance(30ms);  // 0.3 of a token back
  // 0.3 - 1 leaves a debt of 0.7 token, which takes 70 ms at 10 per second.
  EXPECT_EQ(bucket.Reserve(), 70ms);
}

TEST(DefaultControllerRateLimiterTest, LargerOfItemBackoffAndBucket) {
  auto env = std::make_shared<testing::FakeEnv>();
  auto limiter = DefaultControllerRateLimiter<std::string>(env);
  EXPECT_EQ(limiter->When("a"), 5ms);
  EXPECT_EQ(limiter->When("a"), 10ms);
  EXPECT_EQ(limiter->When("a"), 20ms);
  EXPECT_EQ(limiter->NumRequeues("a"), 3);
  // 97 more reservations empty the bucket (3 taken by "a").
  for (int i = 0; i < 97; ++i) limiter->When("item-" + std::to_string(i));
  EXPECT_EQ(ToMs(limiter->When("b")), 100ms);  // the bucket's wait beats b's 5 ms
  // The bucket reports no failures per item, so the maximum is the back-off limiter's count.
  EXPECT_EQ(limiter->NumRequeues("b"), 1);
  limiter->Forget("a");
  EXPECT_EQ(limiter->NumRequeues("a"), 0);
  env->Advance(10s);  // bucket full again
  // The bucket went from -1 to 99 tokens and asks for no wait, so the result is a's back-off
  // alone, restarted at 5 ms by Forget.
  EXPECT_EQ(limiter->When("a"), 5ms);
}

}  // namespace
}  // namespace norvane::kube
