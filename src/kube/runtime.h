#pragma once

// Process-wide helpers of the client layer, in the manner of client-go's runtime and wait
// packages.

#include <chrono>
#include <ctime>
#include <functional>
#include <source_location>
#include <string>

#include "base/error.h"
#include "base/stop_signal.h"

namespace norvane::kube {

// Reports an error that has nowhere else to go: one plain-text line on standard error in
// klog's form, never through the structured logger:
//   E1215 04:23:48.123456   12345 controller.cpp:88] timed out waiting for caches to sync
void HandleError(const Error& error, std::source_location where = std::source_location::current());

// The line HandleError writes (with its newline) for a local time, microseconds and pid.
std::string FormatErrorLine(const std::tm& local, long micros, long pid,
                            const std::source_location& where, const std::string& message);

// Tests `synced` at once and then every 100 ms until it is true (returns true) or `stop`
// closes (returns false).
bool WaitForCacheSync(const StopSignal& stop, const std::function<bool()>& synced);

// Calls `fn` again and again, pausing `period` after each call ends, until `stop` closes;
// `fn` is not called once `stop` is closed.
void Until(const std::function<void()>& fn, std::chrono::milliseconds period,
           const StopSignal& stop);

}  // namespace norvane::kube
