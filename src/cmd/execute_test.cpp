/*
 * Runs real `sh` children through Execute and checks the returned Status: ok for exit 0, otherwise
 * an error whose message must equal the child's standard error byte for byte. Standard error is
 * the one channel back and a success carries no text, so a script with something to report writes
 * it there and exits non-zero. Tests that change state of the process (environment, signals, an
 * open descriptor) undo it right after the call, before they assert on the result. The descriptor
 * checks read /proc.
 */
#include "cmd/execute.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace norvane::cmd {
namespace {

// A shell command line run as `sh -c <script> sh <args...>`.
std::vector<std::string> Sh(const std::string& script, std::vector<std::string> args = {}) {
  // The second `sh` fills $0, so `args` starts at $1 and "$@" is exactly `args`; without it the
  // first argument would be lost to $0.
  std::vector<std::string> argv = {"sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

struct OutcomeCase {
  std::string name;
  std::vector<std::string> argv;
  // An empty string still means failure: a silent `exit 2` and a program that never started both
  // expect it.
  std::optional<std::string> error;  // the expected message; nullopt for success
};

TEST(ExecuteTest, Outcomes) {
  // The byte case gives its length, 7, because a plain literal would end at the NUL after "a". In
  // the verbatim case printf repeats its format for each argument, so six arguments give six
  // pieces ended by `|`, and the empty one shows as `||`.
  const std::vector<OutcomeCase> cases = {
      {"exit 0 with a warning on stderr", Sh("echo warning >&2; exit 0"), std::nullopt},
      {"exit 1 after one line", Sh("echo 'it failed' >&2; exit 1"), "it failed\n"},
      {"exit 2 silently", Sh("exit 2"), ""},
      {"program not on PATH", {"norvane-no-such-program"}, ""},
      {"path to a missing program", {"/nonexistent/norvane-program"}, ""},
      {"no program at all", {}, ""},
      {"stdout never in the error", Sh("echo out; echo err >&2; echo more out; exit 1"), "err\n"},
      {"stdout dropped on success", Sh("echo out; exit 0"), std::nullopt},
      {"killed by a signal", Sh("echo dying >&2; kill -KILL $$"), "dying\n"},
      {"bytes kept as written", Sh("printf 'a\\000b\\377\\r\\n\\n' >&2; exit 5"),
       std::string("a\0b\xff\r\n\n", 7)},
      {"arguments passed verbatim",
       Sh("printf '%s|' \"$@\" >&2; exit 1",
          {"a b", "\"q\" 'r'", "$(touch x)", "; rm -rf x", "", "*"}),
       "a b|\"q\" 'r'|$(touch x)|; rm -rf x||*|"},
      {"stdin and stdout are /dev/null",
       Sh("for fd in 0 1; do t=$(readlink /proc/$$/fd/$fd); "
          "[ \"$t\" = /dev/null ] || { echo \"fd $fd is $t\" >&2; exit 1; }; done"),
       std::nullopt},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = Execute(c.argv);
    if (!c.error) {
      EXPECT_TRUE(status.ok()) << status.error().message();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), *c.error);
    }
  }
}

TEST(ExecuteTest, InheritsEnvironmentAndWorkingDirectory) {
  ASSERT_EQ(setenv("NORVANE_EXECUTE_TEST", "v = 1 $HOME", 1), 0);
  char cwd[4096];
  // getcwd returns a path without symbolic links, hence `pwd -P` in the script.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);

  Status status = Execute(Sh("printf '%s\\n' \"$NORVANE_EXECUTE_TEST\" \"$(pwd -P)\" >&2; exit 1"));
  unsetenv("NORVANE_EXECUTE_TEST");

  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "v = 1 $HOME\n" + std::string(cwd) + "\n");
}

TEST(ExecuteTest, LargeStderrIsDrainedWhileTheChildRuns) {
  constexpr size_t kSize = 8 << 20;  // far beyond a pipe's buffer
  // 8 MiB is 128 times the 64 KiB that Supervise reads at once. The shell writes "end" only after
  // the pipeline has finished, so finding it last shows that nothing was cut off or reordered.
  Status status = Execute(Sh("head -c " + std::to_string(kSize) +
                             " /dev/zero | tr '\\0' x >&2; "
                             "echo end >&2; exit 3"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), std::string(kSize, 'x') + "end\n");
}

// A signal the daemon blocks or ignores is back at its default in the child, so the child
// dies of it after "before" and never writes "after".
TEST(ExecuteTest, ChildInheritsNoBlockedOrIgnoredSignal) {
  struct Case {
    std::string name;
    int signal;
    bool block;  // otherwise ignore
  };
  const std::vector<Case> cases = {
      {"SIGTERM blocked", SIGTERM, true},
      {"SIGTERM ignored", SIGTERM, false},
      {"SIGPIPE ignored", SIGPIPE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, c.signal);
    sigset_t old_mask;
    struct sigaction old_action = {};
    if (c.block) {
      // The mask belongs to the calling thread, which is also the one that spawns, so this is the
      // mask a child would inherit.
      ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old_mask), 0);
    } else {
      struct sigaction ignore = {};
      ignore.sa_handler = SIG_IGN;
      ASSERT_EQ(sigaction(c.signal, &ignore, &old_action), 0);
    }

    // With the signal still blocked or ignored, the script would reach `exit 0` and the call would
    // succeed.
    Status status = Execute(
        Sh("echo before >&2; kill -" + std::to_string(c.signal) + " $$; echo after >&2; exit 0"));

    if (c.block) {
      pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    } else {
      sigaction(c.signal, &old_action, nullptr);
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "before\n");
  }
}

TEST(ExecuteTest, ChildInheritsNoDescriptorBeyondStandardOnes) {
  int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // 0 to 2 are open in the child in any case, so only a higher number can show a leak.
  ASSERT_GE(fd, 3);
  Status status = Execute(
      Sh("[ -e /proc/$$/fd/$1 ] && { echo inherited >&2; exit 1; }; exit 0", {std::to_string(fd)}));
  close(fd);
  EXPECT_TRUE(status.ok()) << status.error().message();
}

TEST(ExecuteTest, ConcurrentCallersGetTheirOwnStderr) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each writes an element of its own and no lock is needed.
  std::vector<std::string> messages(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &messages] {
      Status status = Execute(Sh("sleep 0.05; echo caller $1 >&2; exit 1", {std::to_string(i)}));
      if (!status.ok()) messages[i] = status.error().message();
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(messages[i], "caller " + std::to_string(i) + "\n");
  }
}

// A child that ignores SIGTERM gets SIGKILL once the grace has passed, and so does what it
// started: the call returns although a grandchild still had a long sleep ahead.
TEST(ExecuteTest, AStoppedChildThatIgnoresTermIsKilledWithItsGroup) {
  const std::string ready = ::testing::TempDir() + "/execute_test_ready";
  // A file left by an earlier run would make the stopper close `stop` before the script has set
  // its trap.
  std::remove(ready.c_str());
  StopSignal stop;
  std::thread stopper([&] {
    while (access(ready.c_str(), F_OK) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop.Close();
  });
  // The script touches the file last, so once it exists the trap is set, "started" is written and
  // the background sleep, which inherits the ignored SIGTERM, has been launched.
  Status status =
      Execute(Sh("trap '' TERM; echo started >&2; sleep 600 & touch \"$1\"; wait", {ready}), stop,
              std::chrono::milliseconds(100));
  stopper.join();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "started\n");
}

}  // namespace
}  // namespace norvane::cmd
