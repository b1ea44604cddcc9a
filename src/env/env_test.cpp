#include "env/env.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// A stop keeps a program from starting, and ends a running one (a `sleep` here) with
// SIGTERM; the run is then a failure with what the program had written to standard error.
TEST(EnvTest, RealEnvEndsAProgramWhenItsStopCloses) {
  const std::string dir = ::testing::TempDir();
  struct Case {
    std::string name;
    bool closed_before;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"closed before the start", true, ""},
      {"closed while it sleeps", false, "started\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ready = dir + "/env_test_ready";
    std::remove(ready.c_str());
    StopSignal stop;
    if (c.closed_before) stop.Close();
    std::thread stopper([&] {
      if (c.closed_before) return;
      // Closes the stop once the program has begun its sleep.
      while (!std::filesystem::exists(ready)) std::this_thread::sleep_for(1ms);
      stop.Close();
    });
    Status status = RealEnv()->RunProgram(
        {"sh", "-c", "echo started >&2; touch \"$1\"; exec sleep 600", "sh", ready}, stop);
    stopper.join();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_EQ(std::filesystem::exists(ready), !c.closed_before);
  }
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
  stop.Close();
  stopped.join();
  EXPECT_TRUE(closed);
}

// The real environment reads the process's variables; the fake one only what the test set.
TEST(EnvTest, VariablesComeFromTheProcessOrFromTheTest) {
  ::setenv("NORVANE_ENV_TEST", "from-process", 1);
  ::unsetenv("NORVANE_ENV_TEST_UNSET");
  EXPECT_EQ(RealEnv()->Variable("NORVANE_ENV_TEST"), "from-process");
  EXPECT_EQ(RealEnv()->Variable("NORVANE_ENV_TEST_UNSET"), std::nullopt);

  testing::FakeEnv fake;
  EXPECT_EQ(fake.Variable("NORVANE_ENV_TEST"), std::nullopt);
  fake.variables["NORVANE_ENV_TEST"] = "from-test";
  EXPECT_EQ(fake.Variable("NORVANE_ENV_TEST"), "from-test");
  ::unsetenv("NORVANE_ENV_TEST");
}

// A fake sleep that passes at once moves the clocks by its length and is recorded; a wait
// shows its deadline.
TEST(FakeEnvTest, SleepsPassAtOnceWhenToldAndWaitsShowTheirDeadline) {
  testing::FakeEnv env;
  env.PassSleepsAtOnce();
  const Env::MonoTime start = env.MonoNow();
  env.SleepFor(100ms);
  env.SleepFor(2s);
  EXPECT_EQ(env.MonoNow() - start, 2100ms);
  EXPECT_EQ(env.Pauses(), (std::vector<Env::Duration>{100ms, 2s}));

  std::mutex mutex;
  std::condition_variable cv;
  StopSignal done;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    while (!done.Closed()) env.WaitUntil(lock, cv, start + 1h);
  });
  EXPECT_EQ(env.AwaitWaitUntil(), start + 1h);
  done.Close();
  waiter.join();
}

}  // namespace
}  // namespace norvane
