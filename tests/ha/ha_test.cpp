// End-to-end tests of leader election: three norvane hosts (each with its own health port,
// identity and log) on the real API server of NORVANE_TEST_KUBECONFIG, with short Lease
// timings. Only the leader reconciles nodes; the others take over when it goes.
//
// The daemons reconcile every Node of the server, so the ConfigMaps name only this test's
// node; the ConfigMaps found before the test are put back afterwards. Each test campaigns for
// a Lease of its own, deleted at the end.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_fixture.h"
#include "cluster/proxied_kubeconfig.h"
#include "daemon/daemon.h"
#include "health/health_client.h"
#include "kube/kubeconfig.h"
#include "kube/rest_client.h"
#include "private_api_server.h"
#include "tcp_proxy/tcp_proxy.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kLeases[] = "/apis/coordination.k8s.io/v1/namespaces/kube-system/leases";

// The hosts' Lease timings, short so that a hand-over takes seconds.
constexpr std::chrono::seconds kLeaseDuration{4};
constexpr std::chrono::seconds kRenewDeadline{3};
constexpr std::chrono::seconds kRetryPeriod{1};
// What a new leader needs beyond winning the Lease: listing the nodes and patching one.
constexpr std::chrono::seconds kStartLeading{2};
constexpr std::chrono::seconds kResyncPeriod{2};

constexpr int kHosts = 3;

struct Host {
  std::string identity;
  std::string log_path;
  int health_port = 0;
  std::unique_ptr<Daemon> daemon;
};

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class LeaderElectionEndToEndTest : public ClusterFixture {
 protected:
  void SetUp() override {
    ClusterFixture::SetUp();
    if (!api_) return;
    node_ = "norvane-e2e-ha-" + suffix_;
    lease_ = "norvane-e2e-" + suffix_;
    for (int i = 0; i < kHosts; ++i) {
      const std::string identity = std::string("host-") + static_cast<char>('a' + i);
      hosts_.push_back({identity, dir_.Path(identity + ".log"), FreePort(), nullptr});
    }
  }

  void TearDown() override {
    if (!api_) return;
    for (Host& host : hosts_) {
      if (host.daemon) {
        host.daemon->Signal(SIGTERM);
        host.daemon->WaitExit(5s);
      }
    }
    (void)api_->Delete("/api/v1/nodes/" + node_);
    (void)api_->Delete(std::string(kLeases) + "/" + lease_);
    ClusterFixture::TearDown();
  }

  // The test's node with a drifted label, and the ConfigMaps that want it "gold" and tainted.
  void CreateNodeAndDesiredState() {
    json node = {{"apiVersion", "v1"},
                 {"kind", "Node"},
                 {"metadata", {{"name", node_}, {"labels", {{"tier", "drifted"}}}}}};
    auto created = api_->Post("/api/v1/nodes", node.dump());
    ASSERT_TRUE(created.ok()) << created.error().message();
    const std::map<std::string, std::string> documents = {
        {"norvane-labels", "e2e-ha:\n  labels:\n    tier: gold\n  nodes:\n    " + node_ + ":\n"},
        {"norvane-taints",
         "e2e-ha:\n  taints:\n    - key: dedicated\n      value: ha\n"
         "      effect: NoSchedule\n  nodes:\n    " +
             node_ + ":\n"},
    };
    for (const auto& [name, document] : documents) {
      ASSERT_NO_FATAL_FAILURE(ReplaceDesiredState(name, document));
    }
  }

  void Start(int index, const std::string& kubeconfig = "") {
    Host& host = hosts_[index];
    const std::string config = dir_.Write(
        host.identity + ".yaml",
        "log:\n  file: " + host.log_path + "\n  debug: true\n" +
            "server:\n  ip: 127.0.0.1\n  port: " + std::to_string(host.health_port) + "\n" +
            "kubernetes:\n  admin_config_path: " + (kubeconfig.empty() ? kubeconfig_ : kubeconfig) +
            "\n  request_timeout: 10\n" +
            "manifest_repository: configMap\n"
            "controller:\n  event_handler_resync_period: " +
            std::to_string(kResyncPeriod.count()) +
            "\n  config_map_request_interval: 1\n"
            "  patch_labels_attempts: 5\n"
            "leader_election:\n  enabled: true\n  lease_namespace: kube-system\n"
            "  lease_name: " +
            lease_ + "\n  identity: " + host.identity +
            "\n  lease_duration: " + std::to_string(kLeaseDuration.count()) +
            "\n  renew_deadline: " + std::to_string(kRenewDeadline.count()) +
            "\n  retry_period: " + std::to_string(kRetryPeriod.count()) + "\n");
    host.daemon =
        std::make_unique<Daemon>(std::vector<std::string>{NorvaneBinary(), "--config", config});
  }

  void StartAll() {
    for (int i = 0; i < kHosts; ++i) Start(i);
  }

  // Starts every host on the test's node and desired state; the one leader once the node is
  // reconciled, or -1.
  int StartAllUntilReconciled() {
    CreateNodeAndDesiredState();
    if (HasFatalFailure()) return -1;
    StartAll();
    const int leader = OneLeader(30s);
    if (leader == -1 || !Eventually([&] { return Tier() == "gold"; }, 30s)) {
      ADD_FAILURE() << "no leader reconciled the node\n" << Logs();
      return -1;
    }
    return leader;
  }

  // A leader other than `old` within `timeout`, or -1.
  int NextLeader(int old, std::chrono::milliseconds timeout) const {
    const int next = OneLeader(timeout);
    EXPECT_NE(next, -1) << Logs();
    EXPECT_NE(next, old);
    return next == old ? -1 : next;
  }

  std::string Log(int index) const { return ReadFile(hosts_[index].log_path); }

  std::string Logs() const {
    std::string all;
    for (int i = 0; i < kHosts; ++i) all += "--- " + hosts_[i].identity + "\n" + Log(i);
    return all;
  }

  // Whether the host's log ends leading: "became leader" after its last "stopped leading".
  bool Leads(int index) const {
    const std::string log = Log(index);
    const auto became = log.rfind("\"became leader\"");
    const auto stopped = log.rfind("\"stopped leading\"");
    return became != std::string::npos && (stopped == std::string::npos || stopped < became);
  }

  std::vector<int> Leaders() const {
    std::vector<int> leaders;
    for (int i = 0; i < kHosts; ++i) {
      if (hosts_[i].daemon && hosts_[i].daemon->Running() && Leads(i)) leaders.push_back(i);
    }
    return leaders;
  }

  // The one leader among the running hosts, once there is exactly one; -1 when there is not
  // within `timeout`.
  int OneLeader(std::chrono::milliseconds timeout) const {
    std::vector<int> leaders;
    Eventually(
        [&] {
          leaders = Leaders();
          return leaders.size() == 1;
        },
        timeout);
    return leaders.size() == 1 ? leaders[0] : -1;
  }

  std::string Holder() const {
    auto lease = api_->Get(std::string(kLeases) + "/" + lease_);
    if (!lease.ok()) return "";
    return json::parse(*lease)["spec"].value("holderIdentity", "");
  }

  std::string Tier() const {
    auto found = api_->Get("/api/v1/nodes/" + node_);
    if (!found.ok()) return "";
    return json::parse(*found)["metadata"]["labels"].value("tier", "");
  }

  void Drift() {
    ASSERT_TRUE(api_->Patch("/api/v1/nodes/" + node_, kube::PatchType::kMerge,
                            R"({"metadata":{"labels":{"tier":"drifted"}}})")
                    .ok());
  }

  // Lines showing the host handled, or patched, the test's node.
  std::size_t Handled(int index) const {
    return Count(Log(index), "\"get node to check state\",\"hostname\":\"" + node_ + "\"");
  }
  std::size_t Patched(int index) const {
    const std::string log = Log(index);
    return Count(log, "\"labels from cache to be set\",\"node\":\"" + node_ + "\"") +
           Count(log, "\"node has been tainted\",\"node\":\"" + node_ + "\"");
  }

  std::string node_;
  std::string lease_;
  TempDir dir_;
  std::vector<Host> hosts_;
};

TEST_F(LeaderElectionEndToEndTest, ExactlyOneOfThreeHostsReconciles) {
  const int leader = StartAllUntilReconciled();
  ASSERT_NE(leader, -1);
  const std::string observed =
      "\"new leader observed\",\"identity\":\"" + hosts_[leader].identity + "\"";
  // A follower that starts slowly may reach the Lease after the leader has reconciled.
  ASSERT_TRUE(Eventually(
      [&] {
        for (int i = 0; i < kHosts; ++i) {
          if (i != leader && Log(i).find(observed) == std::string::npos) return false;
        }
        return true;
      },
      30s))
      << Logs();
  // Several resyncs: a follower that reconciled would have handled the node too.
  const std::size_t handled = Handled(leader);
  const auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually(
      [&] {
        return Handled(leader) >= handled + 2 &&
               std::chrono::steady_clock::now() - since >= 2 * kResyncPeriod;
      },
      30s))
      << Logs();

  EXPECT_EQ(Holder(), hosts_[leader].identity);
  EXPECT_GE(Patched(leader), 1u) << Log(leader);
  for (int i = 0; i < kHosts; ++i) {
    if (i == leader) continue;
    const std::string log = Log(i);
    EXPECT_EQ(Handled(i), 0u) << log;
    EXPECT_EQ(Patched(i), 0u) << log;
    EXPECT_EQ(Count(log, "\"became leader\""), 0u) << log;
  }
  for (const Host& host : hosts_) {
    grpc::health::v1::HealthCheckResponse response;
    const grpc::Status status = HealthClient(host.health_port).Check("", &response);
    ASSERT_TRUE(status.ok()) << host.identity << ": " << status.error_message();
    EXPECT_EQ(response.status(), grpc::health::v1::HealthCheckResponse::SERVING) << host.identity;
  }
}

TEST_F(LeaderElectionEndToEndTest, AnotherHostCorrectsDriftWithinALeaseAfterTheLeaderIsKilled) {
  const int leader = StartAllUntilReconciled();
  ASSERT_NE(leader, -1);

  hosts_[leader].daemon->Signal(SIGKILL);
  ASSERT_TRUE(hosts_[leader].daemon->WaitExit(5s).has_value());
  const auto killed = std::chrono::steady_clock::now();
  Drift();

  const bool corrected = Eventually([&] { return Tier() == "gold"; },
                                    kLeaseDuration + 2 * kRetryPeriod + kStartLeading);
  std::cout << "drift corrected " << SecondsSince(killed) << " s after the leader was killed\n";
  EXPECT_TRUE(corrected) << Logs();
  const int next = NextLeader(leader, 1s);
  ASSERT_NE(next, -1);
  EXPECT_EQ(Holder(), hosts_[next].identity);
}

TEST_F(LeaderElectionEndToEndTest, AStoppedLeaderHandsTheLeaseOver) {
  const int leader = StartAllUntilReconciled();
  ASSERT_NE(leader, -1);

  hosts_[leader].daemon->Signal(SIGTERM);
  const auto stopped = std::chrono::steady_clock::now();
  const std::string old_holder = hosts_[leader].identity;
  const bool taken = Eventually(
      [&] {
        const std::string holder = Holder();
        return !holder.empty() && holder != old_holder;
      },
      2 * kRetryPeriod + 1s);
  std::cout << "Lease taken over " << SecondsSince(stopped) << " s after the leader's stop\n";
  EXPECT_TRUE(taken) << Logs();
  EXPECT_EQ(hosts_[leader].daemon->WaitExit(10s), std::optional<int>(0));
  EXPECT_NE(Log(leader).find("\"stopped leading\",\"identity\":\"" + old_holder + "\""),
            std::string::npos)
      << Log(leader);

  const int next = NextLeader(leader, 5s);
  ASSERT_NE(next, -1);
  Drift();
  EXPECT_TRUE(Eventually([&] { return Tier() == "gold"; }, 10s)) << Logs();
}

// The leader's connection to the API server hangs: it stops acting by its renew deadline,
// another host takes over, and once the connection is back there is one leader again.
TEST_F(LeaderElectionEndToEndTest, ALeaderCutOffFromTheServerStepsDown) {
  TcpProxy proxy("127.0.0.1", ServerPort(kubeconfig_));
  CreateNodeAndDesiredState();
  Start(0, KubeconfigThrough(kubeconfig_, proxy.port(), dir_));
  ASSERT_EQ(OneLeader(30s), 0) << Logs();
  ASSERT_TRUE(Eventually([&] { return Tier() == "gold"; }, 30s)) << Logs();
  Start(1);
  Start(2);
  const std::string observed = "\"new leader observed\",\"identity\":\"host-a\"";
  ASSERT_TRUE(Eventually(
      [&] {
        return Log(1).find(observed) != std::string::npos &&
               Log(2).find(observed) != std::string::npos;
      },
      30s))
      << Logs();

  proxy.Freeze();
  const auto frozen = std::chrono::steady_clock::now();
  const bool stepped_down = Eventually([&] { return !Leads(0); }, kRenewDeadline + 1s);
  std::cout << "cut-off leader stopped leading " << SecondsSince(frozen) << " s after the cut\n";
  EXPECT_TRUE(stepped_down) << Log(0);

  Drift();
  EXPECT_TRUE(Eventually([&] { return Tier() == "gold"; },
                         kLeaseDuration + 2 * kRetryPeriod + kStartLeading))
      << Logs();
  const int next = NextLeader(0, 1s);
  ASSERT_NE(next, -1);

  proxy.Resume();
  // The returning host finds the Lease held and stays a follower.
  ASSERT_TRUE(Eventually(
      [&] {
        return Count(Log(0),
                     "\"new leader observed\",\"identity\":\"" + hosts_[next].identity + "\"") > 0;
      },
      kLeaseDuration + 10s))
      << Log(0);
  EXPECT_EQ(OneLeader(1s), next) << Logs();
  EXPECT_EQ(Holder(), hosts_[next].identity);
  EXPECT_FALSE(Leads(0)) << Log(0);
}

// Three hosts on an API server of the test's own, which the test restarts (etcd keeps
// running): the server the other tests share is never restarted.
class LeaderElectionApiServerRestartTest : public LeaderElectionEndToEndTest {
 protected:
  void SetUp() override {
    LeaderElectionEndToEndTest::SetUp();
    if (!api_) return;
    server_.emplace(dir_.Path("kube-api"));
    Result<std::string> kubeconfig = server_->Start();
    ASSERT_TRUE(kubeconfig.ok()) << kubeconfig.error().message();
    auto config = kube::LoadKubeconfig(*kubeconfig);
    ASSERT_TRUE(config.ok()) << config.error().message();
    auto client = kube::RestClient::New(*config);
    ASSERT_TRUE(client.ok()) << client.error().message();
    // From here on the hosts, the test's objects and their clean-up use the private server.
    kubeconfig_ = *kubeconfig;
    api_ = *client;
  }

  void TearDown() override {
    LeaderElectionEndToEndTest::TearDown();
    server_.reset();
  }

  std::optional<PrivateApiServer> server_;
};

TEST_F(LeaderElectionApiServerRestartTest, AfterARestartOneLeaderCorrectsDrift) {
  const int leader = StartAllUntilReconciled();
  ASSERT_NE(leader, -1);

  const auto restart = std::chrono::steady_clock::now();
  Status restarted = server_->RestartApiServer();
  ASSERT_TRUE(restarted.ok()) << restarted.error().message();
  std::cout << "API server restarted in " << SecondsSince(restart) << " s\n";

  // One leader, the Lease's holder: whether the old one kept its term or another won.
  int now = -1;
  const bool one = Eventually(
      [&] {
        const std::vector<int> leaders = Leaders();
        now = leaders.size() == 1 ? leaders[0] : -1;
        return now != -1 && Holder() == hosts_[now].identity;
      },
      kLeaseDuration + 2 * kRetryPeriod + kStartLeading);
  std::cout << "one leader " << SecondsSince(restart) << " s after the restart began\n";
  ASSERT_TRUE(one) << Logs();

  Drift();
  EXPECT_TRUE(Eventually([&] { return Tier() == "gold"; }, 20s)) << Logs();
  EXPECT_EQ(OneLeader(1s), now) << Logs();
}

}  // namespace
}  // namespace norvane::testing
