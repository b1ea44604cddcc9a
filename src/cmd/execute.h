#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop_signal.h"

namespace norvane::cmd {

// Runs `argv[0]` (looked up on PATH when it holds no slash) with the arguments, each passed as
// one argument, no shell. The child inherits the environment and working directory, reads
// standard input from /dev/null, has its standard output discarded, starts with no blocked
// signals and every signal at its default action, and inherits no descriptor other than 0-2.
// Blocks until the child has exited. Any failure (cannot start, non-zero exit, killed) is an
// Error whose message is the child's standard error, byte for byte; empty when the program
// could not be started. Safe to call from several threads at once.
Status Execute(const std::vector<std::string>& argv);

// How long a stopped child has between SIGTERM and SIGKILL.
inline constexpr std::chrono::seconds kStopGrace{5};

// Execute, ended by `stop`: once it closes, no program starts (an error with an empty
// message), and a running child's process group gets SIGTERM, then SIGKILL when the child has
// not exited `grace` later. The call returns once the child has exited; a stopped child is a
// failure like any other, with what it wrote to standard error so far. The child leads a
// process group of its own, so what it starts is ended with it.
Status Execute(const std::vector<std::string>& argv, const StopSignal& stop,
               std::chrono::milliseconds grace = kStopGrace);

}  // namespace norvane::cmd
