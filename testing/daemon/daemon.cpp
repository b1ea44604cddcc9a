/*
 * Runs a program in a forked child with its standard streams redirected, and lets the parent
 * signal it, poll for its exit and read what it wrote. Output travels through two files in a
 * temporary directory, so it can be read while the program still runs. The first successful
 * waitpid stores the exit status in status_, and later calls go by that field to tell whether pid_
 * still names the child.
 */
#include "daemon.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace norvane::testing {

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address asks for port 0, so the kernel picks an unused port and getsockname reports
  // which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TakenPort ListenOnFreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On success the descriptor stays open and belongs to the caller; on failure the result keeps fd
  // -1 and port 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return {};
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

std::string NorvaneBinary() {
  const char* path = std::getenv("NORVANE_BINARY");
  if (path == nullptr) throw std::runtime_error("NORVANE_BINARY is not set");
  return path;
}

Daemon::Daemon(std::vector<std::string> argv, std::vector<std::string> env, StdoutTo stdout_to) {
  const std::string out = output_.Path() + "/stdout";
  const std::string err = output_.Path() + "/stderr";
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out_fd = -1;
    if (stdout_to == StdoutTo::kPipeWithoutReader) {
      int fds[2];
      if (pipe(fds) != 0) _exit(127);
      // The pipe is made after the fork, so this closes its sole read end.
      close(fds[0]);
      out_fd = fds[1];
    } else {
      out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // putenv keeps the pointer rather than a copy; env outlives the call because execv replaces
    // the process.
    for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
}

Daemon::~Daemon() {
  // Once reaped, the pid may belong to another process, so a known status means no kill.
  if (!status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> Daemon::WaitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  Eventually(
      [this] {
        int raw = 0;
        if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
        // A child ended by SIGKILL (9) gives 128 + 9 = 137.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
      },
      timeout);
  return status_;
}

void Daemon::Signal(int signo) const { kill(pid_, signo); }

bool Daemon::Running() const { return !status_ && kill(pid_, 0) == 0; }

std::string Daemon::Stdout() const { return ReadFile(output_.Path() + "/stdout"); }
std::string Daemon::Stderr() const { return ReadFile(output_.Path() + "/stderr"); }

}  // namespace norvane::testing
