#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::log::detail {

// Bounds the logger's reports of its own failed writes to one a second, so a full disk cannot
// flood standard error. Each report names the last failure and counts the lines lost since
// the report before it. Not safe for concurrent use: the core calls it under its write lock.
class WriteErrorReports {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts one line lost on `output` with `error` (an errno); returns the report to write
  // when none was written within the last second.
  std::optional<std::string> Failed(std::string_view output, int error, Clock::time_point now);
  // After a line was written whole: the report of lines lost and not yet reported, once the
  // second since the last report has passed.
  std::optional<std::string> Pending(Clock::time_point now);
  // Whether lines were lost since the last report.
  bool Lost() const { return lost_ > 0; }

 private:
  std::optional<std::string> ReportIfDue(Clock::time_point now);

  std::optional<Clock::time_point> last_report_;
  std::uint64_t lost_ = 0;  // lines lost since the last report
  std::string output_;      // of the last failure
  int error_ = 0;
};

}  // namespace norvane::log::detail
