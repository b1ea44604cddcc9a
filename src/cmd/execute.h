#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace norvane::cmd {

// Runs `argv[0]` (looked up on PATH) with the arguments, no shell, standard input from
// /dev/null and standard output discarded. Any failure (cannot start, non-zero exit,
// killed) is an Error whose message is the child's standard error, byte for byte; empty
// when the program could not be started.
Status Execute(const std::vector<std::string>& argv);

}  // namespace norvane::cmd
