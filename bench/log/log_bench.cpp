// Cost of one log line with a message and four fields written to a file, and whether the
// steady state allocates (global operator new is counted).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.h"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using norvane::log::InitLogger;
using norvane::log::Logger;

// A logger writing to a fresh file in the temporary directory, or to the given path.
class FileLogger {
 public:
  explicit FileLogger(std::filesystem::path path = {}) : remove_(path.empty()) {
    path_ = remove_ ? std::filesystem::temp_directory_path() /
                          ("norvane-log-bench-" + std::to_string(::getpid()) + ".log")
                    : path;
    auto logger = InitLogger({.File = path_.string(), .UseStdout = false, .Debug = false});
    if (!logger.ok()) std::abort();
    logger_.emplace(*logger);
  }
  ~FileLogger() {
    if (remove_) std::filesystem::remove(path_);
  }
  const norvane::log::Logger& Logger() const { return *logger_; }
  std::uintmax_t size() const { return remove_ ? std::filesystem::file_size(path_) : 0; }

 private:
  bool remove_;
  std::filesystem::path path_;
  std::optional<norvane::log::Logger> logger_;
};

// Distinct messages, so that each one stays under the sampler's 100 lines per second (up to
// 1.6 million lines per second) and every line is really written; "written" reports the
// share of lines that reached the file.
const std::vector<std::string>& Messages() {
  static const std::vector<std::string> kMessages = [] {
    std::vector<std::string> m;
    for (int i = 0; i < (1 << 14); ++i) m.push_back("node labels patched " + std::to_string(i));
    return m;
  }();
  return kMessages;
}

void LogLine(const Logger& logger, const std::string& msg, int i) {
  logger.Info(msg, "node", "worker-node-17", "attempt", i, "changed", true, "elapsed",
              std::chrono::microseconds(1500));
}

// state.range(0): 0 writes to a file in the temporary directory, 1 to /dev/null (the cost
// of the line without the file system's share of write(2)).
void BM_LineToFile(benchmark::State& state) {
  FileLogger file(state.range(0) == 1 ? "/dev/null" : "");
  const auto& messages = Messages();
  // Warm up: every message once, so the sampler has a counter for each.
  for (std::size_t k = 0; k < messages.size(); ++k) LogLine(file.Logger(), messages[k], 0);
  double line_size = static_cast<double>(file.size()) / static_cast<double>(messages.size());
  std::uintmax_t size_before = file.size();
  std::size_t i = 0;
  std::uint64_t before = allocations.load();
  for (auto _ : state) {
    LogLine(file.Logger(), messages[i & (messages.size() - 1)], 0);
    ++i;
  }
  double lines = static_cast<double>(state.iterations());
  state.counters["allocs_per_line"] = static_cast<double>(allocations.load() - before) / lines;
  if (state.range(0) == 0) {
    state.counters["written"] = static_cast<double>(file.size() - size_before) / line_size / lines;
  }
}
BENCHMARK(BM_LineToFile)->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);

// The bare system call that every written line makes once per output.
void BM_WriteSyscall(benchmark::State& state) {
  FileLogger file;  // only for its temporary path
  int fd = ::open("/dev/null", O_WRONLY);
  if (state.range(0) == 0) {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("norvane-write-bench-" + std::to_string(::getpid()));
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC, 0600);
    std::filesystem::remove(path);
  }
  std::string line(180, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
}
BENCHMARK(BM_WriteSyscall)->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);

// The same message over and over: all but one line in a hundred are sampled away.
void BM_SampledAwayLine(benchmark::State& state) {
  FileLogger file;
  int i = 0;
  for (int k = 0; k < 200; ++k) LogLine(file.Logger(), "repeated", k);
  std::uint64_t before = allocations.load();
  for (auto _ : state) LogLine(file.Logger(), "repeated", i++);
  state.counters["allocs_per_line"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SampledAwayLine)->Repetitions(5)->ReportAggregatesOnly(true);

// Debug line with debug off: the cost of a suppressed call.
void BM_SuppressedDebugLine(benchmark::State& state) {
  FileLogger file;
  int i = 0;
  for (auto _ : state) {
    file.Logger().Debug("debug detail", "node", "worker-node-17", "attempt", i++);
  }
}
BENCHMARK(BM_SuppressedDebugLine);

}  // namespace

BENCHMARK_MAIN();
