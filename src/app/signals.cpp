#include "app/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>

namespace norvane::app {
namespace {

std::atomic<int> write_fd{-1};
std::atomic<bool> queued{false};

extern "C" void OnSignal(int signo) {
  // Room for one: later signals stay unread and change nothing.
  if (queued.exchange(true)) return;
  const int saved_errno = errno;
  const char byte = static_cast<char>(signo);
  [[maybe_unused]] ssize_t n = write(write_fd.load(), &byte, 1);
  errno = saved_errno;
}

void Route(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace

SignalQueue::SignalQueue() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;  // without a pipe the default effect stays
  read_fd_ = fds[0];
  write_fd.store(fds[1]);
  queued.store(false);
  Route(OnSignal);
}

SignalQueue::~SignalQueue() {
  if (read_fd_ >= 0) close(read_fd_);
}

void SignalQueue::EndRouting() {
  // Once a stop has begun the process is about to leave with status 0; a further signal in
  // that window must not turn the orderly stop into a death by signal, so it stays unread.
  if (queued.load()) return;
  Route(SIG_DFL);
  // The read end then sees the end of the pipe.
  if (const int fd = write_fd.exchange(-1); fd >= 0) close(fd);
}

int SignalQueue::Wait() {
  if (read_fd_ < 0) {
    // No pipe: signals were never routed, so one ends the process by itself.
    for (;;) pause();
  }
  char byte = 0;
  ssize_t n;
  while ((n = read(read_fd_, &byte, 1)) < 0 && errno == EINTR) {
  }
  return n == 1 ? byte : 0;
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "signal " + std::to_string(signo);
  }
}

}  // namespace norvane::app
