#include "app/lifelong_leader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace norvane::app {
namespace {

using namespace std::chrono_literals;

// Leadership starts as Run starts, once, and Run lasts until its stop signal.
TEST(LifelongLeader, LeadsOnceAtOnceAndRunsUntilStopped) {
  std::atomic<int> started = 0;
  StopSignal leading;
  LifelongLeader leader([&] {
    ++started;
    leading.Close();
  });
  StopSignal stop;
  StopSignal returned;
  std::thread run([&] {
    leader.Run(stop);
    returned.Close();
  });
  ASSERT_TRUE(leading.WaitFor(10s));
  EXPECT_FALSE(returned.WaitFor(50ms));
  stop.Close();
  EXPECT_TRUE(returned.WaitFor(10s));
  run.join();
  EXPECT_EQ(started, 1);
}

}  // namespace
}  // namespace norvane::app
