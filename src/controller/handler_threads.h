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

// Runs the handlers of one event side by side: the first on the caller's thread, each other
// on a long-lived thread of its own, and returns once all of them have returned. Starting
// threads per event costs more CPU than the handlers themselves, and running the first on
// the caller spares a wake-up and a wait-back per event.
class HandlerThreads {
 public:
  using Call = std::function<void(handler::Handler&)>;

  explicit HandlerThreads(std::vector<std::shared_ptr<handler::Handler>> handlers);
  ~HandlerThreads();  // stops and joins the threads
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  // Calls `call` on every handler, each on its own thread (the first on the caller's), and
  // waits for all. Concurrent calls of Run take turns. A call that throws ends the process,
  // wherever it runs.
  void Run(const Call& call);

 private:
  void Loop(std::size_t index);
  static void Invoke(const Call& call, handler::Handler& handler) noexcept { call(handler); }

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
