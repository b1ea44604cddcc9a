#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::log::detail {

// The logger's report of its own failed writes: the last failure and the lines lost since the
// report before.
struct WriteErrorReport {
  std::chrono::system_clock::time_point at;
  std::string output;  // of the last failure
  int error = 0;       // its errno
  std::uint64_t lost = 0;
};

// The report as a plain text line, for standard error.
std::string ReportText(const WriteErrorReport& report);
// The report as a JSON log line ("write error", fields "output", "error", "lines_lost"), for
// an output that holds log lines: nothing but JSON lines may reach it.
std::string ReportLine(const WriteErrorReport& report);

// Bounds the logger's reports of its own failed writes to one a second, so a full disk cannot
// flood standard error. Not safe for concurrent use: the core calls it under its write lock.
class WriteErrorReports {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts one line lost on `output` with `error` (an errno); returns the report to write
  // when none was written within the last second.
  std::optional<WriteErrorReport> Failed(std::string_view output, int error, Clock::time_point now);
  // After a line was written whole: the report of lines lost and not yet reported, once the
  // second since the last report has passed.
  std::optional<WriteErrorReport> Pending(Clock::time_point now);
  // Whether lines were lost since the last report.
  bool Lost() const { return lost_ > 0; }

 private:
  std::optional<WriteErrorReport> ReportIfDue(Clock::time_point now);

  std::optional<Clock::time_point> last_report_;
  std::uint64_t lost_ = 0;  // lines lost since the last report
  std::string output_;      // of the last failure
  int error_ = 0;
};

}  // namespace norvane::log::detail
