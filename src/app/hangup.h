#pragma once

#include "log/logger.h"

namespace norvane::app {

// From here on SIGHUP opens the log file again (after logrotate has renamed it) instead of
// ending the process. A thread of its own does the reopen and logs it; signals that arrive
// while one is pending are folded into it. Call once per process.
void ReopenLogOnHangup(const log::Logger& logger);

}  // namespace norvane::app
