#include "log/core.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>

#include "support/log_capture.h"

namespace norvane::log::detail {
namespace {

using namespace std::chrono_literals;
using testing::CapturedFd;
using testing::ReadFile;
using testing::SplitLines;
using testing::TempDir;

Core::Clock::time_point fake_now;
Core::Clock::time_point FakeNow() { return fake_now; }

std::string JsonLine(const std::string& msg) {
  return R"({"level":"info","msg":")" + msg + "\"}\n";
}

// A line of 64 KiB, so that a file holding it is larger than the test's capture of standard
// error, which the file size limit below also bounds.
const std::string kBigLine = JsonLine(std::string(64 * 1024, 'b'));

// Lets no file grow past `limit` bytes (writes past that fail with EFBIG) until lifted.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(off_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = static_cast<rlim_t>(limit);
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() { Lift(); }
  void Lift() {
    if (lifted_) return;
    lifted_ = true;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = SIG_DFL;
  bool lifted_ = false;
};

class CoreWriteTest : public ::testing::Test {
 protected:
  std::shared_ptr<Core> Open(const std::vector<std::string>& outputs) {
    Result<std::shared_ptr<Core>> core =
        Core::Open(Level::kInfo, {.outputs = outputs, .error_outputs = {"stderr"}}, FakeNow);
    EXPECT_TRUE(core.ok());
    return *core;
  }

  TempDir dir_;
  std::string file_ = dir_.Path("norvane.log");
};

TEST_F(CoreWriteTest, WriteErrorsAreReportedOnceASecondWithTheLinesLost) {
  std::shared_ptr<Core> core = Open({file_});
  core->Write(kBigLine);
  CapturedFd err(STDERR_FILENO, dir_.Path("stderr"));
  FileSizeLimit full(static_cast<off_t>(ReadFile(file_).size()));
  struct Step {
    Core::Clock::duration at;
    int lines;
    bool lift_limit;
  };
  // Lost: 1 at 0 s (reported), 3 more within the second, 1 at 1 s (reported with the three),
  // 2 more; then the disk has room again and the next line reports the 2.
  const std::vector<Step> steps = {
      {0ms, 1, false},   {500ms, 3, false},  {1000ms, 1, false}, {1200ms, 2, false},
      {1500ms, 1, true}, {2100ms, 1, false}, {3500ms, 1, false},
  };
  const auto start = Core::Clock::now();
  for (const Step& step : steps) {
    fake_now = start + step.at;
    if (step.lift_limit) full.Lift();
    for (int i = 0; i < step.lines; ++i) core->Write(JsonLine("line"));
  }
  const std::vector<std::string> reports = SplitLines(err.Release());
  const std::vector<std::string> want = {
      "write " + file_ + ": File too large (lines lost since the last report: 1)",
      "write " + file_ + ": File too large (lines lost since the last report: 4)",
      "write " + file_ + ": File too large (lines lost since the last report: 2)",
  };
  ASSERT_EQ(reports.size(), want.size()) << ::testing::PrintToString(reports);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NE(reports[i].find(" write error: " + want[i]), std::string::npos) << reports[i];
  }
  EXPECT_EQ(ReadFile(file_), kBigLine + JsonLine("line") + JsonLine("line") + JsonLine("line"));
}

TEST_F(CoreWriteTest, ShortWriteToAFileIsTakenBack) {
  std::shared_ptr<Core> core = Open({file_});
  core->Write(kBigLine);
  CapturedFd err(STDERR_FILENO, dir_.Path("stderr"));
  {
    // Room for a part of the next line only.
    FileSizeLimit nearly_full(static_cast<off_t>(ReadFile(file_).size() + 10));
    core->Write(JsonLine(std::string(100, 'x')));
  }
  fake_now += 2s;
  core->Write(JsonLine("after"));
  EXPECT_EQ(ReadFile(file_), kBigLine + JsonLine("after"));
  EXPECT_NE(err.Release().find("File too large"), std::string::npos);
}

// Tools read the log file as JSON lines: the logger's reports of its own failures reach it
// as such lines, and standard error gets them as plain text.
TEST_F(CoreWriteTest, ReportsReachTheLogFileOnlyAsJsonLines) {
  struct Case {
    std::string name;
    bool full_output_first;  // /dev/full is an output before the file
    // Loses lines and gets a report of one of them written.
    std::function<void(Core&, const std::string& file)> lose_one;
    std::string reason;  // of the failed write
  };
  const std::vector<Case> cases = {
      {"another output fails", true,
       [](Core& core, const std::string&) { core.Write(JsonLine("lost on one output")); },
       "write /dev/full: No space left on device"},
      {"the file fails, then has room again", false,
       [](Core& core, const std::string& file) {
         core.Write(kBigLine);
         {
           // The first report cannot reach the file; the second line's report waits.
           FileSizeLimit full(static_cast<off_t>(ReadFile(file).size()));
           core.Write(JsonLine("lost"));
           core.Write(JsonLine("lost too"));
         }
         fake_now += 2s;
         core.Write(JsonLine("after"));
       },
       "write {file}: File too large"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string file = dir_.Path("case" + std::to_string(i) + ".log");
    std::string reason = c.reason;
    if (const auto at = reason.find("{file}"); at != std::string::npos) {
      reason.replace(at, 6, file);
    }
    std::vector<std::string> outputs = {file};
    if (c.full_output_first) outputs.insert(outputs.begin(), "/dev/full");
    fake_now = Core::Clock::now();
    CapturedFd err(STDERR_FILENO, dir_.Path("stderr"));
    {
      Result<std::shared_ptr<Core>> core = Core::Open(
          Level::kInfo, {.outputs = outputs, .error_outputs = {"stderr", file}}, FakeNow);
      ASSERT_TRUE(core.ok());
      c.lose_one(**core, file);
    }
    EXPECT_NE(err.Release().find(" write error: " + reason +
                                 " (lines lost since the last "
                                 "report: 1)"),
              std::string::npos);
    std::vector<std::string> reports;
    for (const std::string& line : SplitLines(ReadFile(file))) {
      const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(parsed.is_object()) << line;
      if (parsed.value("msg", "") == "write error") {
        EXPECT_TRUE(line.starts_with(R"({"level":"error","ts":")")) << line;
        EXPECT_EQ(parsed["error"], reason);
        EXPECT_EQ(parsed["output"], c.full_output_first ? "/dev/full" : file);
        EXPECT_EQ(parsed["lines_lost"], 1);
        reports.push_back(line);
      }
    }
    EXPECT_EQ(reports.size(), 1u);
  }
}

// Everything the pipe holds now (its read end is non-blocking).
std::string Drain(int fd) {
  std::string text;
  char buffer[8192];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

TEST_F(CoreWriteTest, ShortWriteToAPipeEndsThePartBeforeTheNextLine) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 65536), 65536);
  const std::string big = JsonLine(std::string(10'000, 'x'));
  std::string read_back;
  {
    CapturedFd err(STDERR_FILENO, dir_.Path("stderr"));
    const int saved_stdout = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    std::shared_ptr<Core> core = Open({"stdout"});
    // The pipe has room for a part of the big line only, and a pipe cannot take it back.
    core->Write(JsonLine(std::string(60'000, 'f')));
    core->Write(big);
    read_back = Drain(fds[0]);
    core->Write(JsonLine("after"));
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
    ::close(fds[1]);
    read_back += Drain(fds[0]);
    ::close(fds[0]);
    EXPECT_NE(err.Release().find("write stdout: Resource temporarily unavailable"),
              std::string::npos);
  }
  const std::vector<std::string> lines = SplitLines(read_back);
  ASSERT_EQ(lines.size(), 3u) << read_back.size();
  EXPECT_TRUE(nlohmann::json::accept(lines[0]));
  EXPECT_GT(lines[1].size(), 0u);
  EXPECT_LT(lines[1].size(), big.size() - 1);
  EXPECT_EQ(big.substr(0, lines[1].size()), lines[1]);  // the part, on a line of its own
  EXPECT_EQ(lines[2] + "\n", JsonLine("after"));
}

}  // namespace
}  // namespace norvane::log::detail
