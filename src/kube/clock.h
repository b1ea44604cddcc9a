#pragma once

// Time as the work queue, its rate limiters and the informer see it, so tests can move it
// by hand instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace norvane::kube {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // Waits on `cv` (with `lock` held) until notified or until Now() reaches `deadline`. May
  // return early; callers re-check their condition in a loop.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         time_point deadline) const = 0;
};

// The steady clock of the process.
class SteadyClock : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point deadline) const override {
    cv.wait_until(lock, deadline);
  }
};

inline const Clock& RealClock() {
  static const SteadyClock clock;
  return clock;
}

// A clock that moves only when told; waits poll it every millisecond of real time.
class FakeClock : public Clock {
 public:
  time_point Now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point deadline) const override {
    if (Now() < deadline) cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  void Step(duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 private:
  mutable std::mutex mutex_;
  time_point now_{};
};

}  // namespace norvane::kube
