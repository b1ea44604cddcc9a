#pragma once

#include "base/result.h"
#include "log/logger.h"

namespace norvane::app {

// Starts the health endpoint and every component, waits for SIGTERM or SIGINT and stops
// in order. Returns the error of the first start-up step that fails.
Status RunController(const log::Logger& logger);

}  // namespace norvane::app
