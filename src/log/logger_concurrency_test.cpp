#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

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

// What a rotation does to the file (rename, then ask for a reopen), while threads write: every
// line lands whole in exactly one file, and a thread's lines are in order across the files.
TEST(LoggerConcurrencyTest, RotationWhileThreadsWriteLosesAndSplitsNoLine) {
  testing::TempDir dir;
  const std::string file = dir.Path("norvane.log");
  Result<Logger> logger = InitLogger({.File = file});
  ASSERT_TRUE(logger.ok());
  constexpr int kThreads = 4;
  constexpr int kMinLines = 200;  // per thread; they go on until the rotations are done
  constexpr int kRotations = 3;
  const std::string payload(1000, 'p');  // quoted texts are cut beyond 1 KiB
  std::atomic<int> written{0};
  std::atomic<bool> rotated{false};
  std::vector<int> lines_of(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int i = 0;
      for (; i < kMinLines || !rotated.load(); ++i) {
        // A message per hundred lines, so the sampler keeps all of them.
        logger->Info(fmt::format("worker {} batch {}", t, i / 100), "thread", t, "seq", i,
                     "payload", payload);
        written.fetch_add(1);
      }
      lines_of[t] = i;
    });
  }
  // Lines counted after a reopen returned were written after it, but for at most one per
  // thread that was written before and counted late: one more means the file has a line.
  int mark = 0;
  auto await_a_line = [&] {
    while (written.load() < mark + kThreads + 1) std::this_thread::yield();
  };
  std::vector<std::string> files;
  for (int r = 1; r <= kRotations; ++r) {
    await_a_line();
    files.push_back(file + "." + std::to_string(r));
    ASSERT_EQ(std::rename(file.c_str(), files.back().c_str()), 0);
    ASSERT_TRUE(logger->Reopen().ok());
    mark = written.load();
  }
  await_a_line();
  rotated.store(true);
  for (std::thread& thread : threads) thread.join();
  files.push_back(file);

  std::vector<int> next_seq(kThreads);
  for (const std::string& path : files) {
    const std::vector<std::string> lines = testing::SplitLines(testing::ReadFile(path));
    EXPECT_FALSE(lines.empty()) << path;
    for (const std::string& line : lines) {
      ASSERT_TRUE(nlohmann::json::accept(line)) << path << ": " << line.substr(0, 200);
      nlohmann::json json = nlohmann::json::parse(line);
      EXPECT_EQ(json["payload"], payload);
      const int thread = json["thread"];
      ASSERT_TRUE(thread >= 0 && thread < kThreads) << line.substr(0, 200);
      EXPECT_EQ(json["seq"], next_seq[thread]++) << path;
    }
  }
  EXPECT_EQ(next_seq, lines_of);
}

}  // namespace
}  // namespace norvane::log
