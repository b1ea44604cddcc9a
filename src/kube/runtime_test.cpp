/*
 * Checks the exact format of the error line and the call counts and pauses of the two waiting
 * loops. Times come from the steady clock and only lower bounds are asserted, so a slow machine
 * does not fail them. Stops are closed from another thread, from inside the called function, or
 * before the loop starts.
 */
#include "kube/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace norvane::kube {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(FormatErrorLineTest, KlogForm) {
  std::tm t{};
  t.tm_mon = 11;  // December
  t.tm_mday = 5;
  t.tm_hour = 4;
  t.tm_min = 3;
  t.tm_sec = 9;
  struct Case {
    long micros, pid;
    std::string message, want;
  };
  // The first case pads 123 to six digits and 4321 to seven columns; in the second an eight-digit
  // pid widens its field rather than being cut.
  const std::vector<Case> cases = {
      {123, 4321, "timed out waiting for caches to sync",
       "E1205 04:03:09.000123    4321 runtime_test.cpp:LINE] timed out waiting for caches to "
       "sync\n"},
      {999999, 12345678, "x", "E1205 04:03:09.999999 12345678 runtime_test.cpp:LINE] x\n"},
  };
  // Captured once, so the line number that replaces LINE in `want` is the one the formatter
  // prints.
  const std::source_location where = std::source_location::current();
  for (const auto& c : cases) {
    std::string want = c.want;
    want.replace(want.find("LINE"), 4, std::to_string(where.line()));
    EXPECT_EQ(FormatErrorLine(t, c.micros, c.pid, where, c.message), want);
  }
}

TEST(HandleErrorTest, WritesOneLineToStandardErrorNamingTheCaller) {
  testing::internal::CaptureStderr();
  // The default `where` is evaluated at this call, which is why the line names this file and not
  // runtime.cpp.
  HandleError(Error::Wrap("failed to sync informer cache", Error("boom")));
  const std::string out = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), 'E');
  EXPECT_NE(out.find(" runtime_test.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("] failed to sync informer cache: boom\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
}

TEST(WaitForCacheSyncTest, TrueAtOnceWithoutWaiting) {
  StopSignal stop;
  int calls = 0;
  EXPECT_TRUE(WaitForCacheSync(stop, [&] { return ++calls > 0; }));
  EXPECT_EQ(calls, 1);
}

TEST(WaitForCacheSyncTest, PollsEveryTenthOfASecondUntilTrue) {
  StopSignal stop;
  int calls = 0;
  const auto start = Clock::now();
  // True on the third call, so two pauses of 100 ms lie before it.
  EXPECT_TRUE(WaitForCacheSync(stop, [&] { return ++calls == 3; }));
  EXPECT_EQ(calls, 3);
  EXPECT_GE(Clock::now() - start, 200ms);
}

TEST(WaitForCacheSyncTest, FalseWhenStopCloses) {
  StopSignal stop;
  // Atomic because `closer` reads it while this thread increments it.
  std::atomic<int> calls{0};
  std::thread closer([&] {
    while (calls < 2) std::this_thread::sleep_for(1ms);
    stop.Close();
  });
  EXPECT_FALSE(WaitForCacheSync(stop, [&] {
    ++calls;
    return false;
  }));
  closer.join();
  StopSignal closed;
  closed.Close();
  EXPECT_FALSE(WaitForCacheSync(closed, [] { return false; }));
}

TEST(UntilTest, RepeatsWithThePauseAfterEachCallUntilStop) {
  StopSignal stop;
  std::vector<Clock::time_point> starts, ends;
  Until(
      [&] {
        starts.push_back(Clock::now());
        std::this_thread::sleep_for(20ms);
        ends.push_back(Clock::now());
        if (starts.size() == 3) stop.Close();
      },
      30ms, stop);
  ASSERT_EQ(starts.size(), 3u);
  // Measured from the end of the previous call: a period counted from its start would leave only
  // about 10 ms here.
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - ends[i - 1], 30ms);
}

TEST(UntilTest, NeverCallsOnceStopped) {
  StopSignal stop;
  stop.Close();
  int calls = 0;
  Until([&] { ++calls; }, 1ms, stop);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace norvane::kube
