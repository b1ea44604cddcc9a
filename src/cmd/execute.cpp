#include "cmd/execute.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>

extern char** environ;

namespace norvane::cmd {
namespace {

class UniqueFd {
 public:
  UniqueFd() = default;
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// posix_spawn's attributes and file actions, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input and output on /dev/null, standard error on `stderr_fd`, nothing else
  // inherited; no blocked signals and every signal at its default action, so that a daemon
  // that blocks or ignores signals does not pass that on; a process group of its own, so a
  // stop reaches what the child starts.
  bool Prepare(int stderr_fd) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    return posix_spawn_file_actions_adddup2(&actions_, stderr_fd, STDERR_FILENO) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) ==
               0 &&
           posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) ==
               0 &&
           posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0 &&
           posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
           posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
           posix_spawnattr_setpgroup(&attr_, 0) == 0 &&
           posix_spawnattr_setflags(
               &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP) == 0;
  }

  const posix_spawnattr_t* Attr() const { return &attr_; }
  const posix_spawn_file_actions_t* Actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// How often a run looks at its stop signal while the child runs.
constexpr std::chrono::milliseconds kStopPoll{20};

// The child's exit, reaped: whether it exited with status 0. Empty while it runs.
std::optional<bool> Reap(pid_t pid, bool block) {
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (got == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (got == 0) return std::nullopt;
    if (errno != EINTR) return false;  // its status cannot be had
  }
}

// Whether the child has exited, leaving it to be reaped.
bool Exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid == pid;
}

// Ends a stopped child's process group: SIGTERM, then SIGKILL once `grace` has passed, which
// also ends what the child left running in its group. The kernel times the grace (a poll on
// the child's pidfd), so no clock of the daemon is read; without a pidfd the child gets the
// whole grace.
void Terminate(pid_t pid, std::chrono::milliseconds grace) {
  ::kill(-pid, SIGTERM);
  UniqueFd child;
  // glibc's <sys/pidfd.h> declares pidfd_open without C linkage; the system call is the same.
  child.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!Exited(pid)) {
    pollfd exited = {.fd = child.get(), .events = POLLIN, .revents = 0};
    while (::poll(&exited, child.get() >= 0 ? 1 : 0, static_cast<int>(grace.count())) < 0 &&
           errno == EINTR) {
    }
  }
  ::kill(-pid, SIGKILL);
}

// Reads the child's standard error until end of file and waits for its exit, ending it when
// `stop` closes. Returns whether it exited with status 0; `read_errno` is set on a read error,
// which also closes `fd`: a child still writing then gets EPIPE, not a stall.
bool Supervise(pid_t pid, UniqueFd& fd, const StopSignal& stop, std::chrono::milliseconds grace,
               std::string& captured, int& read_errno) {
  char buffer[64 * 1024];
  bool open = true;
  for (;;) {
    if (stop.Closed()) {
      Terminate(pid, grace);
      const bool succeeded = Reap(pid, /*block=*/true).value_or(false);
      // What the child wrote before it was ended still says what it did; take what the pipe
      // holds without waiting for writers that may have left the group.
      while (open) {
        pollfd readable = {.fd = fd.get(), .events = POLLIN, .revents = 0};
        const ssize_t n = ::poll(&readable, 1, 0) > 0 ? ::read(fd.get(), buffer, sizeof buffer) : 0;
        if (n > 0) {
          captured.append(buffer, static_cast<size_t>(n));
        } else {
          open = false;
        }
      }
      return succeeded;
    }
    if (!open) {
      if (std::optional<bool> exited = Reap(pid, /*block=*/false)) return *exited;
      stop.WaitFor(kStopPoll);
      continue;
    }
    pollfd readable = {.fd = fd.get(), .events = POLLIN, .revents = 0};
    int ready = ::poll(&readable, 1, static_cast<int>(kStopPoll.count()));
    ssize_t n = ready > 0 ? ::read(fd.get(), buffer, sizeof buffer) : 0;
    if (ready > 0 && n > 0) {
      captured.append(buffer, static_cast<size_t>(n));
    } else if (ready > 0 && n == 0) {
      open = false;
    } else if ((ready < 0 || n < 0) && errno != EINTR) {
      read_errno = errno;
      fd.reset();
      open = false;
    }
  }
}

}  // namespace

Status Execute(const std::vector<std::string>& argv) {
  static const StopSignal kNever;
  return Execute(argv, kNever);
}

Status Execute(const std::vector<std::string>& argv, const StopSignal& stop,
               std::chrono::milliseconds grace) {
  // A program that cannot be started yields an empty message.
  const Error not_started{std::string()};
  if (argv.empty() || stop.Closed()) return not_started;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return not_started;
  UniqueFd read_end;
  UniqueFd write_end;
  read_end.reset(pipe_fds[0]);
  write_end.reset(pipe_fds[1]);

  SpawnSetup setup;
  if (!setup.Prepare(write_end.get())) return not_started;

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], setup.Actions(), setup.Attr(), args.data(), environ) != 0) {
    return not_started;
  }
  // Only the child holds the write end now, so end of file means it closed its stderr.
  write_end.reset();

  // Drained while the child runs, so a child writing much never blocks on a full pipe.
  std::string captured;
  int read_errno = 0;
  const bool succeeded = Supervise(pid, read_end, stop, grace, captured, read_errno);

  if (succeeded) return OkStatus();
  if (read_errno != 0)
    return Error("read standard error: " + std::string(std::strerror(read_errno)));
  return Error(std::move(captured));
}

}  // namespace norvane::cmd
