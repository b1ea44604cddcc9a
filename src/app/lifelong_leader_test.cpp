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
    leading.close();
  });
  StopSignal stop;
  StopSignal returned;
  std::thread run([&] {
    leader.Run(stop);
    returned.close();
  });
  ASSERT_TRUE(leading.wait_for(10s));
  EXPECT_FALSE(returned.wait_for(50ms));
  stop.close();
  EXPECT_TRUE(returned.wait_for(10s));
  run.join();
  EXPECT_EQ(started, 1);
}

}  // namespace
}  // namespace norvane::app
