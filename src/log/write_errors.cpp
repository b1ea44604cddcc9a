/*
 * Counts lines lost to failed writes and turns them into at most one report a second. Failed and
 * Pending both go through ReportIfDue, which hands out the count and clears it; ReportText and
 * ReportLine then give the report its form.
 */
#include "log/write_errors.h"

#include <cstring>

#include "log/json_encoder.h"

namespace norvane::log::detail {
namespace {

// "write <output>: <reason>", as the failed call would say it.
std::string Reason(const WriteErrorReport& report) {
  return "write " + report.output + ": " + std::strerror(report.error);
}

}  // namespace

std::string ReportText(const WriteErrorReport& report) {
  std::string text;
  AppendTime(text, report.at);
  text += " write error: " + Reason(report) +
          " (lines lost since the last report: " + std::to_string(report.lost) + ")\n";
  return text;
}

std::string ReportLine(const WriteErrorReport& report) {
  std::string line;
  // The head leaves the JSON object open; the fields follow and the brace is added at the end.
  AppendLineHead(line, Level::kError, report.at, std::source_location::current(), "write error");
  Encoder encoder(line);
  encoder.AddValue("output", std::string_view(report.output));
  encoder.AddError(Reason(report));
  encoder.AddValue("lines_lost", report.lost);
  line += "}\n";
  return line;
}

std::optional<WriteErrorReport> WriteErrorReports::Failed(std::string_view output, int error,
                                                          Clock::time_point now) {
  // Counted before the report is made, so the report includes this line.
  ++lost_;
  output_ = output;
  error_ = error;
  return ReportIfDue(now);
}

std::optional<WriteErrorReport> WriteErrorReports::Pending(Clock::time_point now) {
  if (!Lost()) return std::nullopt;
  return ReportIfDue(now);
}

std::optional<WriteErrorReport> WriteErrorReports::ReportIfDue(Clock::time_point now) {
  // Without an earlier report the first failure is due at once.
  if (last_report_ && now - *last_report_ < std::chrono::seconds(1)) return std::nullopt;
  last_report_ = now;
  // The steady clock paces the reports, while the system clock supplies the time shown in them.
  WriteErrorReport report{
      .at = std::chrono::system_clock::now(), .output = output_, .error = error_, .lost = lost_};
  // Cleared only after the report has copied the count.
  lost_ = 0;
  return report;
}

}  // namespace norvane::log::detail
