/*
 * Writes last-resort error lines to standard error and runs two polling loops that block the
 * calling thread until a StopSignal closes or, in WaitForCacheSync, the condition holds.
 */
#include "kube/runtime.h"

#include <fmt/format.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace norvane::kube {

namespace {

// The result is a view into `path`: "src/kube/runtime.cpp" gives "runtime.cpp", and a path with no
// slash comes back whole.
std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string FormatErrorLine(const std::tm& local, long micros, long pid,
                            const std::source_location& where, const std::string& message) {
  // tm_mon counts from 0, hence the + 1. Microseconds are zero-padded to six digits, so 123 prints
  // as .000123.
  return fmt::format("E{:02d}{:02d} {:02d}:{:02d}:{:02d}.{:06d} {:>7d} {}:{}] {}\n",
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     micros, pid, BaseName(where.file_name()), where.line(), message);
}

void HandleError(const Error& error, std::source_location where) {
  timeval now{};
  gettimeofday(&now, nullptr);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  const std::string line = FormatErrorLine(local, static_cast<long>(now.tv_usec),
                                           static_cast<long>(getpid()), where, error.message());
  // One write call per line (looping only on a partial write), so concurrent reports do
  // not interleave within a line.
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // Any other failure drops the rest of the line, as there is nowhere left to report it.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
}

bool WaitForCacheSync(const StopSignal& stop, const std::function<bool()>& synced) {
  using namespace std::chrono_literals;
  for (;;) {
    // Tested before the stop, so a true result wins even when `stop` has already closed.
    if (synced()) return true;
    if (stop.WaitFor(100ms)) return false;
  }
}

void Until(const std::function<void()>& fn, std::chrono::milliseconds period,
           const StopSignal& stop) {
  while (!stop.Closed()) {
    fn();
    if (stop.WaitFor(period)) return;
  }
}

}  // namespace norvane::kube
