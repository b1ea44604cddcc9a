#pragma once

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

  // Blocks until one of the signals has arrived or the routing has ended.
  void Wait();

 private:
  int read_fd_ = -1;
};

}  // namespace norvane::app
