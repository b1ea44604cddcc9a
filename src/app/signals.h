#pragma once

#include <string>

namespace norvane::app {

// Routes SIGTERM and SIGINT to a queue with room for one instead of ending the process.
// Any thread may receive the signal; the handler only writes to a pipe.
class SignalQueue {
 public:
  SignalQueue();
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Stops routing, so both signals have their default effect again, unless one has already
  // arrived: then the orderly stop is under way and later ones stay unread. Wakes Wait.
  void EndRouting();

  // Blocks until one of the signals has arrived, and returns its number, or until the
  // routing has ended, and returns 0.
  int Wait();

 private:
  int read_fd_ = -1;
};

// "SIGTERM", "SIGINT", or "signal N" for another.
std::string SignalName(int signo);

}  // namespace norvane::app
