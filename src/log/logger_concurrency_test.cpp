#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "support/log_capture.h"

namespace norvane::log {
namespace {

// Standard output goes to a pipe: writes larger than PIPE_BUF are not atomic there, so only
// the logger's lock keeps lines whole.
TEST(LoggerConcurrencyTest, LinesFromManyThreadsNeverInterleave) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int saved_stdout = ::dup(STDOUT_FILENO);
  ::dup2(pipe_fds[1], STDOUT_FILENO);
  ::close(pipe_fds[1]);
  std::string written;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) written.append(buf, n);
  });

  Result<Logger> logger = InitLogger({.File = "", .UseStdout = true});
  ASSERT_TRUE(logger.ok());
  constexpr int kThreads = 8;
  constexpr int kLines = 100;  // per message, so the sampler keeps all of them
  // Longer than PIPE_BUF in all, so the pipe does not keep the lines whole by itself; in
  // items of 1 KiB, which the logger writes uncut.
  const std::vector<std::string> payload(3 * PIPE_BUF / 1024, std::string(1024, 'p'));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Logger mine = logger->With("thread", t);
      for (int i = 0; i < kLines; ++i) mine.Info("worker " + std::to_string(t), "payload", payload);
    });
  }
  for (std::thread& thread : threads) thread.join();
  ::dup2(saved_stdout, STDOUT_FILENO);  // closes the pipe's last write end
  ::close(saved_stdout);
  reader.join();
  ::close(pipe_fds[0]);

  std::map<int, int> per_thread;
  for (const std::string& line : testing::SplitLines(written)) {
    nlohmann::json json = nlohmann::json::parse(line);
    EXPECT_EQ(json["payload"], payload);
    per_thread[json["thread"].get<int>()]++;
  }
  ASSERT_EQ(per_thread.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [thread, count] : per_thread) EXPECT_EQ(count, kLines) << thread;
}

}  // namespace
}  // namespace norvane::log
