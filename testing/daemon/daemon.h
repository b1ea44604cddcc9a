#pragma once

// Runs the norvane binary as a child process for end-to-end tests.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace norvane::testing {

// A free TCP port on 127.0.0.1 (bound once and released).
int FreePort();

// A port of 127.0.0.1 that a socket of this process listens on, taken until the socket closes.
struct TakenPort {
  int fd = -1;
  int port = 0;
};
TakenPort ListenOnFreePort();

// The norvane binary under test (from the NORVANE_BINARY environment variable, which CTest
// sets).
std::string NorvaneBinary();

// Where a Daemon's standard output goes.
enum class StdoutTo {
  kFile,               // captured, see Stdout()
  kPipeWithoutReader,  // a pipe whose reader has gone: every write fails with EPIPE
};

class Daemon {
 public:
  // Starts `argv` (argv[0] a path) with standard output and error captured to files.
  // `env` entries ("K=V") are added to the environment.
  explicit Daemon(std::vector<std::string> argv, std::vector<std::string> env = {},
                  StdoutTo stdout_to = StdoutTo::kFile);
  ~Daemon();  // kills the process if it still runs

  // Waits for the exit; nullopt on timeout. The status is the exit code, or 128+signal.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  void Signal(int signo) const;
  pid_t Pid() const { return pid_; }
  bool Running() const;

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  TempDir output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls `condition` every 50 ms until it holds or `timeout` passes.
template <typename F>
bool Eventually(F condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    struct timespec pause {
      0, 50'000'000
    };
    nanosleep(&pause, nullptr);
  }
}

}  // namespace norvane::testing
