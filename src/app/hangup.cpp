#include "app/hangup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "base/error.h"

namespace norvane::app {
namespace {

int hangup_write_fd = -1;  // set before the handler is installed, never changed after

extern "C" void OnHangup(int /*signo*/) {
  const int saved_errno = errno;
  const char byte = 1;
  // Non-blocking: a full pipe already holds a pending reopen.
  [[maybe_unused]] ssize_t n = write(hangup_write_fd, &byte, 1);
  errno = saved_errno;
}

}  // namespace

void ReopenLogOnHangup(const log::Logger& logger) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    logger.Error("SIGHUP stays ignored", "err",
                 Error(std::string("pipe: ") + std::strerror(errno)));
    return;
  }
  const int read_fd = fds[0];
  // The reading end blocks; only the handler's end must not.
  fcntl(read_fd, F_SETFL, 0);
  hangup_write_fd = fds[1];
  std::thread([logger, read_fd] {
    char bytes[64];
    for (;;) {
      const ssize_t n = read(read_fd, bytes, sizeof bytes);
      if (n == 0 || (n < 0 && errno != EINTR)) return;
      if (n < 0) continue;
      if (Status reopened = logger.Reopen(); !reopened.ok()) {
        logger.Error("couldn't reopen the log file", "err", reopened.error());
      } else {
        logger.Info("log file reopened");
      }
    }
  }).detach();

  struct sigaction action {};
  action.sa_handler = OnHangup;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &action, nullptr);
}

}  // namespace norvane::app
