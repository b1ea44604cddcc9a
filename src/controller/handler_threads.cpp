#include "controller/handler_threads.h"

#include <utility>

namespace norvane::controller {

HandlerThreads::HandlerThreads(std::vector<std::shared_ptr<handler::Handler>> handlers)
    : handlers(std::move(handlers)) {
  threads.reserve(this->handlers.size());
  for (std::size_t i = 0; i < this->handlers.size(); ++i)
    threads.emplace_back([this, i] { loop(i); });
}

HandlerThreads::~HandlerThreads() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  jobReady.notify_all();
  for (std::thread& thread : threads) thread.join();
}

void HandlerThreads::Run(const Call& call) {
  std::lock_guard myTurn(turn);
  std::unique_lock lock(mutex);
  job = &call;
  pending = handlers.size();
  ++generation;
  jobReady.notify_all();
  jobDone.wait(lock, [this] { return pending == 0; });
  job = nullptr;
}

void HandlerThreads::loop(std::size_t index) {
  std::uint64_t seen = 0;
  for (;;) {
    const Call* call;
    {
      std::unique_lock lock(mutex);
      jobReady.wait(lock, [&] { return stopping || generation != seen; });
      if (stopping) return;
      seen = generation;
      call = job;
    }
    (*call)(*handlers[index]);
    std::lock_guard lock(mutex);
    if (--pending == 0) jobDone.notify_one();
  }
}

}  // namespace norvane::controller
