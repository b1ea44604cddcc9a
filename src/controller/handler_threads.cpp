/*
 * Keeps one thread for each handler after the first and reuses them for every job. Run publishes a
 * job under mutex_ by raising generation_, calls the first handler itself, then waits for pending_
 * to reach zero. Each Loop wakes on a new generation and counts pending_ down when its handler
 * returns.
 */
#include "controller/handler_threads.h"

#include <utility>

namespace norvane::controller {

HandlerThreads::HandlerThreads(std::vector<std::shared_ptr<handler::Handler>> handlers)
    : handlers_(std::move(handlers)) {
  for (std::size_t i = 1; i < handlers_.size(); ++i) threads_.emplace_back([this, i] { Loop(i); });
}

HandlerThreads::~HandlerThreads() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  job_ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void HandlerThreads::Run(const Call& call) {
  if (handlers_.empty()) return;
  std::lock_guard my_turn(turn_);
  std::unique_lock lock(mutex_);
  // Only the address is kept. It stays valid because Run does not return before every Loop has
  // finished with it.
  job_ = &call;
  pending_ = threads_.size();
  // Loop compares this with the last value it saw, so neither a spurious wake-up nor finishing
  // early makes a thread run the same job twice.
  ++generation_;
  lock.unlock();
  if (!threads_.empty()) job_ready_.notify_all();
  Invoke(call, *handlers_.front());
  lock.lock();
  job_done_.wait(lock, [this] { return pending_ == 0; });
  job_ = nullptr;
}

void HandlerThreads::Loop(std::size_t index) {
  std::uint64_t seen = 0;
  for (;;) {
    const Call* call;
    {
      std::unique_lock lock(mutex_);
      job_ready_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      call = job_;
    }
    Invoke(*call, *handlers_[index]);
    std::lock_guard lock(mutex_);
    if (--pending_ == 0) job_done_.notify_one();
  }
}

}  // namespace norvane::controller
