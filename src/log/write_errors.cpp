#include "log/write_errors.h"

#include <cstring>

#include "log/json_encoder.h"

namespace norvane::log::detail {

std::optional<std::string> WriteErrorReports::Failed(std::string_view output, int error,
                                                     Clock::time_point now) {
  ++lost_;
  output_ = output;
  error_ = error;
  return ReportIfDue(now);
}

std::optional<std::string> WriteErrorReports::Pending(Clock::time_point now) {
  if (!Lost()) return std::nullopt;
  return ReportIfDue(now);
}

std::optional<std::string> WriteErrorReports::ReportIfDue(Clock::time_point now) {
  if (last_report_ && now - *last_report_ < std::chrono::seconds(1)) return std::nullopt;
  last_report_ = now;
  std::string report;
  AppendTime(report, std::chrono::system_clock::now());
  report += " write error: write ";
  report += output_;
  report += ": ";
  report += std::strerror(error_);
  report += " (lines lost since the last report: ";
  report += std::to_string(lost_);
  report += ")\n";
  lost_ = 0;
  return report;
}

}  // namespace norvane::log::detail
