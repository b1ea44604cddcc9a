/*
 * Tests the two /proc parsers on fixed text, then registers the metrics for the test process
 * itself and reads them back from the rendered registry output.
 */
#include "app/process_metrics.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace norvane::app {
namespace {

TEST(ProcessMetricsTest, ParsesProcStat) {
  // Fields 3 to 24 after the command name: utime 14, stime 15, starttime 22, rss 24.
  const std::string tail =
      " S 1 2 3 0 -1 4194560 100 0 0 0 250 75 0 0 20 0 9 0 123456 98765 4321 "
      "18446744073709551615\n";
  struct Case {
    std::string name;
    std::string line;
    std::optional<ProcStat> want;
  };
  // In the tail, "S" is field 3 and lands at index 0, so 250 is found at index 11 and 4321 at
  // index 21. In the second case the command name is "a) (b c)".
  const std::vector<Case> cases = {
      {"plain name", "42 (norvane)" + tail, ProcStat{250, 75, 123456, 4321}},
      {"name with spaces and parentheses", "42 (a) (b c))" + tail, ProcStat{250, 75, 123456, 4321}},
      {"no closing parenthesis", "42 (norvane" + tail, std::nullopt},
      {"too few fields", "42 (norvane) S 1 2 3", std::nullopt},
      {"field not a number", "42 (x) S 1 2 3 0 -1 4194560 100 0 0 0 2x0 75" + tail.substr(44),
       std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<ProcStat> got = ParseProcStat(c.line);
    // Checked before either optional is read; a mismatch ends the whole test, and an expected
    // refusal has no fields to compare.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->user_ticks, c.want->user_ticks) << c.name;
    EXPECT_EQ(got->system_ticks, c.want->system_ticks) << c.name;
    EXPECT_EQ(got->start_ticks, c.want->start_ticks) << c.name;
    EXPECT_EQ(got->resident_pages, c.want->resident_pages) << c.name;
  }
}

TEST(ProcessMetricsTest, ParsesBootTime) {
  // The line wanted is neither first nor last, so the scan has to step over others.
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1765800000\nprocesses 9\n"), 1765800000);
  EXPECT_EQ(ParseBootTime("cpu 1\nbtime x\n"), std::nullopt);
  EXPECT_EQ(ParseBootTime("cpu 1\n"), std::nullopt);
}

TEST(ProcessMetricsTest, ReadsThisProcess) {
  metrics::Registry registry;
  RegisterProcessMetrics(registry);
  const std::string text = registry.Render();
  for (const char* name : {"process_cpu_seconds_total ", "process_resident_memory_bytes ",
                           "process_open_fds ", "process_start_time_seconds "}) {
    // The newline before the name and the space after it pick the sample line, not the help or
    // type lines that mention the same name.
    const auto at = text.find(std::string("\n") + name);
    ASSERT_NE(at, std::string::npos) << name << "\n" << text;
    const double value = std::stod(text.substr(at + 1 + std::string(name).size()));
    // Zero is also what CPU time, memory and start time fall back to when /proc can't be read, so
    // this catches a failed read.
    EXPECT_GT(value, 0) << name;  // a live process has used some of each
  }
}

}  // namespace
}  // namespace norvane::app
