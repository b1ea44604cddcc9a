#pragma once

#include <optional>
#include <string_view>

#include "metrics/registry.h"

namespace norvane::app {

// What /proc/<pid>/stat tells of a process, in its own units.
struct ProcStat {
  unsigned long long user_ticks = 0;
  unsigned long long system_ticks = 0;
  unsigned long long start_ticks = 0;  // after boot
  long long resident_pages = 0;
};

// Parses the one line of /proc/<pid>/stat; the command name may hold spaces and parentheses.
std::optional<ProcStat> ParseProcStat(std::string_view line);

// The boot time ("btime") from the text of /proc/stat, in seconds since the epoch.
std::optional<long long> ParseBootTime(std::string_view text);

// Registers the standard process_* values of this process, read from /proc at each scrape.
void RegisterProcessMetrics(metrics::Registry& registry);

}  // namespace norvane::app
