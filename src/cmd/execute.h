#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace norvane::cmd {

// Runs `argv[0]` (looked up on PATH when it holds no slash) with the arguments, each passed as
// one argument, no shell. The child inherits the environment and working directory, reads
// standard input from /dev/null, has its standard output discarded, starts with no blocked
// signals and every signal at its default action, and inherits no descriptor other than 0-2.
// Blocks until the child has exited. Any failure (cannot start, non-zero exit, killed) is an
// Error whose message is the child's standard error, byte for byte; empty when the program
// could not be started. Safe to call from several threads at once.
Status Execute(const std::vector<std::string>& argv);

}  // namespace norvane::cmd
