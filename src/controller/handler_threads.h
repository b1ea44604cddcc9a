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
  void loop(std::size_t index);

  const std::vector<std::shared_ptr<handler::Handler>> handlers;
  std::mutex turn;  // one Run at a time
  std::mutex mutex;
  std::condition_variable jobReady;
  std::condition_variable jobDone;
  const Call* job = nullptr;
  std::uint64_t generation = 0;
  std::size_t pending = 0;
  bool stopping = false;
  std::vector<std::thread> threads;
};

}  // namespace norvane::controller
