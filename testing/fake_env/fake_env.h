#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "env/env.h"

namespace norvane::testing {

// An Env whose clocks move only through Advance. A thread that waits on it polls every
// millisecond of real time, so a test moves time and the waiter wakes at once. Randomness is
// a fixed-seed stream unless replaced; programs and files go to the real system unless the
// test replaces them.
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

  // Replace what the environment does; empty functions keep the defaults.
  std::function<bool(std::span<std::uint8_t>)> random_bytes;
  // Gets the run's stop signal, so a test can play a program that a stop ends.
  std::function<Status(const std::vector<std::string>&, const StopSignal&)> run_program;
  std::function<Result<std::string>(const std::string&)> read_file;
  std::function<Status(const std::string& path, std::string_view content)> replace_file;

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

 private:
  mutable std::mutex mutex_;
  MonoTime mono_now_;
  WallTime wall_now_;
  std::mt19937_64 random_{42};
  std::vector<std::vector<std::string>> programs_run_;
  std::atomic<int> waiters_{0};
};

}  // namespace norvane::testing
