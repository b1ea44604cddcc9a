#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace norvane::log {

// Where lines and the logger's own error reports go: "stdout", "stderr" or a file path.
struct OutputPaths {
  std::vector<std::string> outputs;
  std::vector<std::string> error_outputs;
};

// Outputs: standard output (when use_stdout) and the file (when set); error outputs:
// standard error and the file. Fails when neither the file nor its directory exists.
Result<OutputPaths> outputConfig(const std::string& file, bool use_stdout);

}  // namespace norvane::log
