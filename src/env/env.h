#pragma once

// The operating system as the daemon's components reach it: wall and monotonic time, waiting,
// randomness, files and programs. Components take an Env instead of calling the system, so
// tests can move time by hand (testing/fake_env) instead of waiting for it.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "base/stop_signal.h"

namespace norvane {

class Env {
 public:
  using MonoTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Env() = default;

  virtual WallTime WallNow() = 0;
  virtual MonoTime MonoNow() = 0;

  // Waits on `cv` (with `lock` held) until notified or until MonoNow() reaches `deadline`.
  // May return early; callers re-check their condition in a loop.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         MonoTime deadline) = 0;
  // Waits `timeout` or until `stop` closes; returns whether `stop` is closed.
  virtual bool WaitFor(const StopSignal& stop, Duration timeout) = 0;
  // Pauses the calling thread.
  virtual void SleepFor(Duration pause) = 0;

  // Fills `out` with random bytes; false when the source fails.
  virtual bool RandomBytes(std::span<std::uint8_t> out) = 0;

  // The whole content of a file (see ReadFile in base/files.h).
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // Replaces a file as a whole, atomically (see ReplacementFile in base/files.h).
  virtual Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode,
                             ExistingMode existing) = 0;

  // Runs a program and waits for it (see cmd::Execute). Once `stop` closes no program starts,
  // and a running one is ended: SIGTERM, then SIGKILL when it has not exited a grace period
  // later (see cmd::kStopGrace).
  virtual Status RunProgram(const std::vector<std::string>& argv, const StopSignal& stop) = 0;
  // The same, never stopped.
  Status RunProgram(const std::vector<std::string>& argv);

  // The process environment's variable `name`; nullopt when unset.
  virtual std::optional<std::string> Variable(const std::string& name) = 0;

  // A number uniform in [0, 1) for jitter; 0.5 when the random source fails.
  double RandomFraction();
};

// The process's own environment. It is never destroyed, so threads that are never joined may
// keep using it to the end.
std::shared_ptr<Env> RealEnv();

}  // namespace norvane
