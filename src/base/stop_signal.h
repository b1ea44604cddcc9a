#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace norvane {

// A signal without payload that is closed at most once and then stays closed; the
// equivalent of a closed channel. Safe for concurrent use.
class StopSignal {
 public:
  void Close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Waits up to `timeout`; returns whether the signal is closed.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return closed_; });
  }

  void Wait() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return closed_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace norvane
