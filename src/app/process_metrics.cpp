/*
 * Reads CPU time, resident memory, open descriptors and start time of the running process from
 * /proc and offers them to the metrics registry. The first three are read again whenever their
 * callback runs; the start time is computed once at registration and captured. CPU time, memory
 * and start time all come through ReadOwnStat and ParseProcStat, and show 0 when the read or the
 * parse fails.
 */
#include "app/process_metrics.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"

namespace norvane::app {
namespace {

// Accepts the text only if the number fills it: "12x" stops at the x and is refused, as are empty
// text, an overflow and a minus sign for an unsigned type.
template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<ProcStat> ReadOwnStat() {
  Result<std::string> text = ReadFile("/proc/self/stat");
  if (!text.ok()) return std::nullopt;
  return ParseProcStat(*text);
}

// The iterator leaves out "." and "..", so 5 entries seen mean 4 descriptors. The error_code
// overloads report a filesystem error without throwing.
double OpenFds() {
  std::error_code error;
  double count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count - 1;  // the iterator's own descriptor
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view line) {
  // The name may itself contain ")", but the fields after it don't, so the last one ends the name.
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Fields from the state (the third) on, split by single spaces.
  std::vector<std::string_view> fields;
  std::string_view rest = line.substr(close + 1);
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    const auto end = rest.find_first_of(" \n");
    // After the trailing newline nothing is left, and no empty field may be added.
    if (!rest.empty()) fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // Field n of proc(5) is fields[n - 3].
  constexpr std::size_t kUtime = 14 - 3, kStime = 15 - 3, kStart = 22 - 3, kRss = 24 - 3;
  ProcStat stat;
  // The size test has to come first: kRss is the highest index used, 21, so at least 22 fields
  // make the other lookups valid too.
  if (fields.size() <= kRss || !ParseNumber(fields[kUtime], stat.user_ticks) ||
      !ParseNumber(fields[kStime], stat.system_ticks) ||
      !ParseNumber(fields[kStart], stat.start_ticks) ||
      !ParseNumber(fields[kRss], stat.resident_pages)) {
    return std::nullopt;
  }
  return stat;
}

std::optional<long long> ParseBootTime(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    long long seconds = 0;
    // The prefix must start the line and includes the space, six characters in all.
    if (line.starts_with("btime ") && ParseNumber(line.substr(6), seconds)) return seconds;
    at = end + 1;
  }
  return std::nullopt;
}

void RegisterProcessMetrics(metrics::Registry& registry) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // The callbacks capture ticks and page by value, since these locals are gone when a scrape runs.
  // At 100 ticks a second, 250 user and 75 system ticks give 3.25 seconds.
  registry.AddCallback(
      "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
      metrics::Type::kCounter, [ticks] {
        const std::optional<ProcStat> stat = ReadOwnStat();
        return stat ? static_cast<double>(stat->user_ticks + stat->system_ticks) / ticks : 0.0;
      });
  registry.AddCallback("process_resident_memory_bytes", "Resident memory size in bytes.",
                       metrics::Type::kGauge, [page] {
                         const std::optional<ProcStat> stat = ReadOwnStat();
                         return stat ? static_cast<double>(stat->resident_pages) * page : 0.0;
                       });
  registry.AddCallback("process_open_fds", "Number of open file descriptors.",
                       metrics::Type::kGauge, OpenFds);
  // Fixed for the life of the process: worked out once.
  double start_time = 0;
  const std::optional<ProcStat> stat = ReadOwnStat();
  Result<std::string> proc_stat = ReadFile("/proc/stat");
  const std::optional<long long> boot = proc_stat.ok() ? ParseBootTime(*proc_stat) : std::nullopt;
  // Needs both files. Boot at 1765800000 and a start 123456 ticks later, at 100 a second, give
  // 1765801234.56.
  if (stat && boot) start_time = static_cast<double>(*boot) + stat->start_ticks / ticks;
  registry.AddCallback("process_start_time_seconds",
                       "Start time of the process since unix epoch in seconds.",
                       metrics::Type::kGauge, [start_time] { return start_time; });
}

}  // namespace norvane::app
