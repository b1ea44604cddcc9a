// Black-box tests of the stop: SIGTERM or SIGINT ends the norvane binary with status 0 at
// once, whatever its start-up or its components are busy with.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "consul_server/consul_server.h"
#include "daemon/daemon.h"
#include "kube/kubeconfig.h"
#include "kube/rest_client.h"
#include "support/log_capture.h"
#include "support/real_cluster.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;

// The stop takes well under a second; the bound leaves room for a loaded machine and is far
// below what waiting for the busy work would take (30 s, or a Consul that never answers).
constexpr auto kStopLatency = 3s;

std::string TestKubeconfig() { return RealClusterKubeconfig().value_or(""); }

// Log lines that only a started controller, Secret watcher or manifest keeper writes.
const char* const kStartedMarkers[] = {"starting norvane controller", "delay for manifest-keeper",
                                       "secret watcher synced"};

// The argument list that runs `argv` in a mount namespace of its own whose /etc is an overlay
// (kept in `dir`) in which `prepare` (shell commands) has run first: the fixed paths under
// /etc/kubernetes can then hold a test's files while the host's /etc stays as it is.
std::vector<std::string> WithPrivateEtc(const TempDir& dir, const std::string& prepare,
                                        std::vector<std::string> argv) {
  std::filesystem::create_directories(dir.Path() + "/etc-upper");
  std::filesystem::create_directories(dir.Path() + "/etc-work");
  std::vector<std::string> wrapped = {
      "/usr/bin/unshare",
      "-m",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + dir.Path() + "/etc-upper,workdir=" +
          dir.Path() + "/etc-work /etc && " + prepare + " && exec \"$0\" \"$@\""};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

TEST(StopTest, SignalDuringStartupEndsAtOnceAndStartsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  for (const int signo : {SIGTERM, SIGINT}) {
    ConsulServer consul;
    ASSERT_TRUE(consul.Start().ok());
    consul.Stall(true);
    TempDir dir;
    // Building the Kubernetes client contacts no server; the Consul leader probe hangs.
    const std::string kubeconfig =
        dir.Write("admin.conf",
                  "current-context: c\ncontexts: [{name: c, context: {cluster: c, user: u}}]\n"
                  "clusters: [{name: c, cluster: {server: 'http://127.0.0.1:1'}}]\n"
                  "users: [{name: u, user: {token: t}}]\n");
    const std::string config = dir.Write(
        "norvane.yaml",
        "log:\n  file: " + dir.Path() +
            "/norvane.log\n  debug: true\nserver:\n  ip: 127.0.0.1\n  port: " +
            std::to_string(FreePort()) + "\nkubernetes:\n  admin_config_path: " + kubeconfig +
            "\nmanifest_repository: kv\nconsul:\n  address: " + consul.Url() + "\n");
    // With the cluster identity in place, a start-up that went on after the signal would
    // start the components.
    Daemon daemon(WithPrivateEtc(dir,
                                 "mkdir -p /etc/kubernetes && echo 'cluster_id: c1' > "
                                 "/etc/kubernetes/cluster-info.yaml",
                                 {NorvaneBinary(), "--config", config}));
    ASSERT_TRUE(consul.WaitForStalled(1, 20s)) << daemon.Stderr();

    daemon.Signal(signo);
    EXPECT_EQ(daemon.WaitExit(kStopLatency), 0) << signo;
    // Had the daemon missed the signal, the answer would let its start-up go on.
    consul.Stall(false);
    daemon.WaitExit(20s);
    const std::string log = ReadFile(dir.Path() + "/norvane.log");
    for (const char* marker : kStartedMarkers) {
      EXPECT_EQ(log.find(marker), std::string::npos) << signo << ": " << log;
    }
    // The stop names its signal, in start-up too.
    const std::vector<nlohmann::json> stops =
        ReadLogLines(dir.Path() + "/norvane.log", "stopping on signal");
    ASSERT_EQ(stops.size(), 1u) << log;
    EXPECT_EQ(stops[0]["signal"], signo == SIGTERM ? "SIGTERM" : "SIGINT");
  }
}

class RealClusterStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RealClusterKubeconfig()) GTEST_SKIP() << kNoRealCluster;
    auto config = kube::LoadKubeconfig(TestKubeconfig());
    ASSERT_TRUE(config.ok()) << config.error().message();
    auto client = kube::RestClient::New(*config, RealEnv());
    ASSERT_TRUE(client.ok()) << client.error().message();
    api_ = std::move(*client);
  }

  std::shared_ptr<kube::RestClient> api_;
};

TEST_F(RealClusterStopTest, SignalDuringFluentBitRestartEndsAtOnce) {
  const std::string secret = "norvane-stop-test-audit";
  const std::string secrets = "/api/v1/namespaces/kube-system/secrets";
  (void)api_->Delete(secrets + "/" + secret);

  TempDir dir;
  const std::string template_path =
      dir.Write("fluent-bit.conf.tmpl", "[OUTPUT]\n    Host {{Host}}\n    Port {{Port}}\n");
  const std::string config = dir.Write(
      "norvane.yaml",
      "log:\n  file: " + dir.Path() + "/norvane.log\n  debug: true\nserver:\n  ip: 127.0.0.1\n" +
          "  port: " + std::to_string(FreePort()) +
          "\nkubernetes:\n  admin_config_path: " + TestKubeconfig() +
          "\nmanifest_repository: configMap\nsecret_watcher:\n  audit_logs:\n    enabled: true\n"
          "    secret_name: " +
          secret + "\n    fluent_bit_template_path: " + template_path +
          "\n    fluent_bit_config_path: " + dir.Path() +
          "/fluent-bit.conf\n    ca_cert_file_path: " + dir.Path() + "/ca.crt\n");
  const std::string restarts = dir.Path() + "/systemctl.log";
  Daemon daemon({NorvaneBinary(), "--config", config},
                {"PATH=" + std::string(NORVANE_STUBS_DIR) + ":" + std::getenv("PATH"),
                 "STUB_SYSTEMCTL_LOG=" + restarts, "STUB_SYSTEMCTL_SLEEP=30"});
  const std::string log_path = dir.Path() + "/norvane.log";
  ASSERT_TRUE(Eventually(
      [&] { return ReadFile(log_path).find("secret watcher synced") != std::string::npos; }, 20s))
      << ReadFile(log_path);

  // Delivered by the informer after the watcher's Run has returned; the restart then hangs.
  const nlohmann::json body = {
      {"apiVersion", "v1"},
      {"kind", "Secret"},
      {"metadata", {{"name", secret}, {"namespace", "kube-system"}}},
      {"data", {{"host", "c2llbS5leGFtcGxlLmNvbQ=="}, {"port", "NTE0"}}},  // siem.example.com, 514
  };
  ASSERT_TRUE(api_->Post(secrets, body.dump()).ok());
  const bool restarting =
      Eventually([&] { return ReadFile(restarts).find("restart") != std::string::npos; }, 20s);
  (void)api_->Delete(secrets + "/" + secret);
  ASSERT_TRUE(restarting) << ReadFile(log_path);

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitExit(kStopLatency), 0) << ReadFile(log_path);
}

TEST_F(RealClusterStopTest, SignalDuringKeeperPassEndsAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  TempDir dir;
  const std::string config = dir.Write(
      "norvane.yaml", "log:\n  file: " + dir.Path() +
                          "/norvane.log\n  debug: true\nserver:\n  ip: 127.0.0.1\n  port: " +
                          std::to_string(FreePort()) + "\nkubernetes:\n  admin_config_path: " +
                          TestKubeconfig() + "\nmanifest_repository: configMap\n");
  const std::string applies = dir.Path() + "/kubectl.log";
  // The manifests directories are fixed under /etc/kubernetes.
  Daemon daemon(WithPrivateEtc(dir,
                               "mkdir -p /etc/kubernetes/additional-manifests/create "
                               "/etc/kubernetes/additional-manifests/apply",
                               {NorvaneBinary(), "--config", config}),
                {"PATH=" + std::string(NORVANE_STUBS_DIR) + ":" + std::getenv("PATH"),
                 "STUB_KUBECTL_LOG=" + applies, "STUB_KUBECTL_SLEEP=30"});
  const std::string log_path = dir.Path() + "/norvane.log";
  // The first pass comes 120 to 179 s after the start.
  ASSERT_TRUE(
      Eventually([&] { return ReadFile(applies).find("create") != std::string::npos; }, 200s))
      << daemon.Stderr() << ReadFile(log_path);

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitExit(kStopLatency), 0) << ReadFile(log_path);
}

}  // namespace
}  // namespace norvane::testing
