#include "env/env.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_env/fake_env.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;

TEST(EnvTest, RandomFractionStaysInRangeAndFallsBackToAHalf) {
  testing::FakeEnv env;
  env.random_bytes = [](std::span<std::uint8_t> out) {
    for (std::uint8_t& byte : out) byte = 0xff;
    return true;
  };
  const double highest = env.RandomFraction();
  EXPECT_LT(highest, 1.0);
  EXPECT_GT(highest, 0.999);
  env.random_bytes = [](std::span<std::uint8_t>) { return false; };
  EXPECT_EQ(env.RandomFraction(), 0.5);
}

TEST(EnvTest, RealEnvReplacesAndReadsFiles) {
  const std::string path = ::testing::TempDir() + "/env_test_file";
  std::shared_ptr<Env> env = RealEnv();
  ASSERT_TRUE(env->ReplaceFile(path, "content\n", 0600, ExistingMode::kReplace));
  Result<std::string> read = env->ReadFile(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "content\n");
}

TEST(FakeEnvTest, AWaitEndsWhenTimeMovesPastItOrTheStopCloses) {
  testing::FakeEnv env;
  StopSignal stop;
  bool closed = true;
  std::thread waiter([&] { closed = env.WaitFor(stop, 30s); });
  ASSERT_TRUE(env.AwaitWaiters(1));
  env.Advance(29s);
  EXPECT_EQ(env.Waiters(), 1);
  env.Advance(1s);
  waiter.join();
  EXPECT_FALSE(closed);

  std::thread stopped([&] { closed = env.WaitFor(stop, 30s); });
  ASSERT_TRUE(env.AwaitWaiters(1));
  stop.close();
  stopped.join();
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace norvane
