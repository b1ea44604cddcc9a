/*
 * Drives one private API server by running the kube-test-server script, with the work folder and
 * three ports passed to it as environment variables. The ports are picked once, at construction,
 * so start, restart and stop all address the same instance. A restart signals the process
 * directly, waits for it to go, then runs the script's start command again.
 */
#include "private_api_server.h"

#include <fmt/format.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "cmd/execute.h"
#include "daemon/daemon.h"

namespace norvane::testing {
namespace {

// Bounds only the wait for the old process to exit, not the start that follows.
constexpr std::chrono::seconds kExitLimit{20};

}  // namespace

PrivateApiServer::PrivateApiServer(std::string dir)
    : dir_(std::move(dir)),
      api_port_(FreePort()),
      etcd_port_(FreePort()),
      etcd_peer_port_(FreePort()) {}

PrivateApiServer::~PrivateApiServer() {
  if (started_) (void)Script("stop");
}

Status PrivateApiServer::Script(const std::string& command) {
  // Going through env sets the variables for this one command and leaves the test process's own
  // environment unchanged.
  return cmd::Execute({"env", "NORVANE_KTS_DIR=" + dir_,
                       fmt::format("NORVANE_KTS_API_PORT={}", api_port_),
                       fmt::format("NORVANE_KTS_ETCD_PORT={}", etcd_port_),
                       fmt::format("NORVANE_KTS_ETCD_PEER_PORT={}", etcd_peer_port_),
                       NORVANE_KUBE_TEST_SERVER, command});
}

Result<std::string> PrivateApiServer::Start() {
  // Set before the script runs, so the destructor also stops whatever a failed start left behind.
  started_ = true;
  if (Status s = Script("start"); !s.ok()) return Error::Wrap("kube-test-server start", s.error());
  return dir_ + "/admin.conf";
}

Status PrivateApiServer::RestartApiServer() {
  const std::string pid_file = dir_ + "/run/kube-apiserver.pid";
  Result<std::string> text = ReadFile(pid_file);
  if (!text.ok()) return text.error();
  const pid_t pid = static_cast<pid_t>(std::stol(std::string(StripAsciiWhitespace(*text))));
  if (::kill(pid, SIGTERM) != 0) return Error(fmt::format("kill {}: not running", pid));
  const auto deadline = std::chrono::steady_clock::now() + kExitLimit;
  // The /proc entry lasts until the process has exited and been reaped, so the new start cannot
  // overlap the old server.
  while (std::filesystem::exists(fmt::format("/proc/{}", pid))) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error(fmt::format("kube-apiserver {} still runs after SIGTERM", pid));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (Status s = Script("start"); !s.ok()) return Error::Wrap("kube-test-server start", s.error());
  return OkStatus();
}

}  // namespace norvane::testing
