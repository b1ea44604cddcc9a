#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "env/env.h"

namespace norvane::testing {

// An Env whose clocks move only through Advance. A thread that waits on it polls every
// millisecond of real time, so a test moves time and the waiter wakes at once. Randomness is
// a fixed-seed stream unless replaced; programs and files go to the real system unless the
// test replaces them; no environment variable is set unless the test sets it.
class FakeEnv final : public Env {
 public:
  FakeEnv();

  // Moves both clocks forward.
  void Advance(Duration step);
  // Sets the wall clock alone (a host whose clock jumps or is skewed).
  void SetWallNow(WallTime now);

  // How many threads wait on the fake clock right now.
  int Waiters() const { return waiters_.load(); }
  // Waits (real time, up to `limit`) until at least `count` threads wait on the fake clock.
  bool AwaitWaiters(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Waits (real time, up to `limit`) until a WaitUntil has looked at the clock as it is at
  // this call and decided to wait again; returns that wait's deadline, nothing when no wait
  // came.
  std::optional<MonoTime> AwaitWaitUntil(
      std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Makes each SleepFor pass at once, moving the clocks by its length and recording it, so
  // code that pauses never waits for the test to move time.
  void PassSleepsAtOnce() { sleeps_pass_at_once_ = true; }
  // The pauses that passed at once, in order.
  std::vector<Duration> Pauses() const;

  // Replace what the environment does; empty functions keep the defaults.
  std::function<bool(std::span<std::uint8_t>)> random_bytes;
  // Gets the run's stop signal, so a test can play a program that a stop ends.
  std::function<Status(const std::vector<std::string>&, const StopSignal&)> run_program;
  std::function<Result<std::string>(const std::string&)> read_file;
  std::function<Status(const std::string& path, std::string_view content)> replace_file;
  std::map<std::string, std::string> variables;  // set before the code under test runs

  // Every program run, in order; a run whose stop had closed before it started is no run.
  std::vector<std::vector<std::string>> ProgramsRun() const;

  WallTime WallNow() override;
  MonoTime MonoNow() override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 MonoTime deadline) override;
  bool WaitFor(const StopSignal& stop, Duration timeout) override;
  void SleepFor(Duration pause) override;
  bool RandomBytes(std::span<std::uint8_t> out) override;
  Result<std::string> ReadFile(const std::string& path) override;
  Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode,
                     ExistingMode existing) override;
  using Env::RunProgram;
  Status RunProgram(const std::vector<std::string>& argv, const StopSignal& stop) override;
  std::optional<std::string> Variable(const std::string& name) override;

 private:
  mutable std::mutex mutex_;
  MonoTime mono_now_;
  WallTime wall_now_;
  std::mt19937_64 random_{42};
  std::vector<std::vector<std::string>> programs_run_;
  std::atomic<int> waiters_{0};
  std::atomic<bool> sleeps_pass_at_once_{false};
  std::vector<Duration> pauses_;  // guarded by mutex_
  // The WaitUntil calls so far and the last one's deadline, guarded by mutex_.
  long wait_untils_ = 0;
  MonoTime last_deadline_{};
  std::condition_variable wait_until_seen_;
};

}  // namespace norvane::testing
