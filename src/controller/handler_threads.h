#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "handler/handler.h"

namespace norvane::controller {

// One long-lived thread per handler. Run hands the same call to every thread, so the
// handlers of one event run side by side, and returns once all of them have returned.
// Starting two threads per event instead costs more CPU than the handlers themselves.
class HandlerThreads {
 public:
  using Call = std::function<void(handler::Handler&)>;

  explicit HandlerThreads(std::vector<std::shared_ptr<handler::Handler>> handlers);
  ~HandlerThreads();  // stops and joins the threads
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  // Calls `call` on every handler, each on its own thread, and waits for all. Concurrent
  // calls of Run take turns.
  void Run(const Call& call);

 private:
  void Loop(std::size_t index);

  const std::vector<std::shared_ptr<handler::Handler>> handlers_;
  std::mutex turn_;  // one Run at a time
  std::mutex mutex_;
  std::condition_variable job_ready_;
  std::condition_variable job_done_;
  const Call* job_ = nullptr;
  std::uint64_t generation_ = 0;
  std::size_t pending_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace norvane::controller
