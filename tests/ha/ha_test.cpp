// End-to-end tests of leader election: three norvane hosts (each with its own health port,
// identity and log) on the real API server of NORVANE_TEST_KUBECONFIG, with short Lease
// timings. Only the leader reconciles nodes; the others take over when it goes.
//
// The daemons reconcile every Node of the server, so the ConfigMaps name only this test's
// node; the ConfigMaps found before the test are put back afterwards. Each test campaigns for
// a Lease of its own, deleted at the end.

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_fixture.h"
#include "cluster/proxied_kubeconfig.h"
#include "daemon/daemon.h"
#include "health/health_client.h"
#include "http_fault_proxy/http_fault_proxy.h"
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

// What a host may be started with beyond the tests' defaults.
struct HostSettings {
  std::string kubeconfig{};  // empty: the test server's admin
  std::string identity{};    // empty: the host's own
  std::string lease_namespace = "kube-system";
  std::int64_t lease_duration = kLeaseDuration.count();
  bool events = false;  // Events on the Nodes a pass changes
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
    for (const json& event : NodeEvents()) {
      (void)api_->Delete("/api/v1/namespaces/default/events/" +
                         event["metadata"]["name"].get<std::string>());
    }
    (void)api_->Delete("/api/v1/nodes/" + node_);
    (void)api_->Delete(std::string(kLeases) + "/" + lease_);
    ClusterFixture::TearDown();
  }

  // The Events on the test's node.
  std::vector<json> NodeEvents() const {
    auto list =
        api_->Get("/api/v1/namespaces/default/events?fieldSelector=involvedObject.name%3D" + node_);
    if (!list.ok()) return {};
    return json::parse(*list)["items"].get<std::vector<json>>();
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

  void Start(int index, const HostSettings& settings = {}) {
    Host& host = hosts_[index];
    const std::string config = dir_.Write(
        hosts_[index].identity + ".yaml",
        "log:\n  file: " + host.log_path + "\n  debug: true\n" +
            "server:\n  ip: 127.0.0.1\n  port: " + std::to_string(host.health_port) + "\n" +
            "kubernetes:\n  admin_config_path: " +
            (settings.kubeconfig.empty() ? kubeconfig_ : settings.kubeconfig) +
            "\n  request_timeout: 10\n" +
            "manifest_repository: configMap\n"
            "controller:\n  event_handler_resync_period: " +
            std::to_string(kResyncPeriod.count()) +
            "\n  config_map_request_interval: 1\n"
            "  patch_labels_attempts: 5\n"
            "leader_election:\n  enabled: true\n  lease_namespace: " +
            settings.lease_namespace + "\n  lease_name: " + lease_ +
            "\n  identity: " + (settings.identity.empty() ? host.identity : settings.identity) +
            "\n  lease_duration: " + std::to_string(settings.lease_duration) +
            "\n  renew_deadline: " + std::to_string(kRenewDeadline.count()) +
            "\n  retry_period: " + std::to_string(kRetryPeriod.count()) + "\n" +
            (settings.events ? "events:\n  enabled: true\n" : ""));
    host.daemon =
        std::make_unique<Daemon>(std::vector<std::string>{NorvaneBinary(), "--config", config});
  }

  void StartAll(const HostSettings& settings = {}) {
    for (int i = 0; i < kHosts; ++i) Start(i, settings);
  }

  // Starts every host on the test's node and desired state; the one leader once the node is
  // reconciled, or -1.
  int StartAllUntilReconciled(const HostSettings& settings = {}) {
    CreateNodeAndDesiredState();
    if (HasFatalFailure()) return -1;
    StartAll(settings);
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

  // How a host's identity begins in the Lease and its log lines: each process adds a random
  // suffix to the configured name.
  std::string IdentityPrefix(int index) const { return hosts_[index].identity + "_"; }
  bool HolderIs(int index) const { return Holder().starts_with(IdentityPrefix(index)); }
  // The log line, to its identity's configured part, that tells a new leader is `index`.
  std::string LeaderObserved(int index) const {
    return "\"new leader observed\",\"identity\":\"" + IdentityPrefix(index);
  }

  // The bearer token of the project's test server, kept beside its kubeconfig.
  std::optional<std::string> AdminToken() const {
    const std::string path = kubeconfig_.substr(0, kubeconfig_.rfind('/') + 1) + "pki/admin.token";
    if (access(path.c_str(), R_OK) != 0) return std::nullopt;
    return ReadFile(path);
  }

  // A kubeconfig of a user that the server knows and grants nothing: signed by the test
  // server's own CA, kept beside its kubeconfig.
  std::optional<std::string> KubeconfigWithoutRights() const {
    const std::string pki = kubeconfig_.substr(0, kubeconfig_.rfind('/') + 1) + "pki/";
    if (access((pki + "ca.key").c_str(), R_OK) != 0) return std::nullopt;
    const std::string key = dir_.Path("no-rights.key");
    const std::string cert = dir_.Path("no-rights.crt");
    const std::string sign =
        "openssl genrsa -out " + key + " 2048 2>/dev/null && openssl req -new -key " + key +
        " -subj /CN=norvane-e2e-no-rights | openssl x509 -req -CA " + pki + "ca.crt -CAkey " + pki +
        "ca.key -set_serial 4242 -days 1 -out " + cert + " 2>/dev/null";
    if (std::system(sign.c_str()) != 0) return std::nullopt;
    auto config = kube::LoadKubeconfig(kubeconfig_);
    if (!config.ok()) return std::nullopt;
    return dir_.Write("no-rights.conf",
                      "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n"
                      "    server: " +
                          config->Server + "\n    certificate-authority: " + pki +
                          "ca.crt\nusers:\n- name: u\n  user:\n    client-certificate: " + cert +
                          "\n    client-key: " + key +
                          "\ncontexts:\n- name: x\n  context:\n    cluster: c\n    user: u\n"
                          "current-context: x\n");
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
  const int leader = StartAllUntilReconciled({.events = true});
  ASSERT_NE(leader, -1);
  const std::string observed = LeaderObserved(leader);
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

  EXPECT_TRUE(HolderIs(leader)) << Holder();
  EXPECT_GE(Patched(leader), 1u) << Log(leader);
  for (int i = 0; i < kHosts; ++i) {
    if (i == leader) continue;
    const std::string log = Log(i);
    EXPECT_EQ(Handled(i), 0u) << log;
    EXPECT_EQ(Patched(i), 0u) << log;
    EXPECT_EQ(Count(log, "\"became leader\""), 0u) << log;
  }
  // Only the leader records Events; a follower writes none.
  const std::vector<json> events = NodeEvents();
  EXPECT_FALSE(events.empty());
  for (const json& event : events) {
    EXPECT_EQ(event.value("reportingInstance", "").rfind(hosts_[leader].identity + "_", 0), 0u)
        << event.dump();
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
  EXPECT_TRUE(HolderIs(next)) << Holder();
}

TEST_F(LeaderElectionEndToEndTest, AStoppedLeaderHandsTheLeaseOver) {
  const int leader = StartAllUntilReconciled();
  ASSERT_NE(leader, -1);

  hosts_[leader].daemon->Signal(SIGTERM);
  const auto stopped = std::chrono::steady_clock::now();
  const bool taken = Eventually(
      [&] {
        const std::string holder = Holder();
        return !holder.empty() && !HolderIs(leader);
      },
      2 * kRetryPeriod + 1s);
  std::cout << "Lease taken over " << SecondsSince(stopped) << " s after the leader's stop\n";
  EXPECT_TRUE(taken) << Logs();
  EXPECT_EQ(hosts_[leader].daemon->WaitExit(10s), std::optional<int>(0));
  EXPECT_NE(Log(leader).find("\"stopped leading\",\"identity\":\"" + IdentityPrefix(leader)),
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
  Start(0, {.kubeconfig = KubeconfigThrough(kubeconfig_, proxy.Port(), dir_)});
  ASSERT_EQ(OneLeader(30s), 0) << Logs();
  ASSERT_TRUE(Eventually([&] { return Tier() == "gold"; }, 30s)) << Logs();
  Start(1);
  Start(2);
  const std::string observed = LeaderObserved(0);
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
  ASSERT_TRUE(
      Eventually([&] { return Count(Log(0), LeaderObserved(next)) > 0; }, kLeaseDuration + 10s))
      << Log(0);
  EXPECT_EQ(OneLeader(1s), next) << Logs();
  EXPECT_TRUE(HolderIs(next)) << Holder();
  EXPECT_FALSE(Leads(0)) << Log(0);
}

// An overloaded API server answers the leader's node writes and Lease requests 429 with
// Retry-After, as kube-apiserver does, for longer than the leader's renew deadline. The leader
// steps down, another host takes over, and no write the old leader began in its term reaches
// the server after the storm: its waits and attempts ended with the term.
TEST_F(LeaderElectionEndToEndTest, NoWriteOfAnEndedTermReachesTheServerThroughA429Storm) {
  const std::optional<std::string> token = AdminToken();
  if (!token) GTEST_SKIP() << "no admin token beside " << kubeconfig_;
  HttpFaultProxy relay("127.0.0.1", ServerPort(kubeconfig_), *token);
  CreateNodeAndDesiredState();
  Start(0, {.kubeconfig = KubeconfigForRelay(relay.Port(), dir_.Path(""))});
  ASSERT_EQ(OneLeader(30s), 0) << Logs();
  ASSERT_TRUE(Eventually([&] { return Tier() == "gold"; }, 30s)) << Logs();
  Start(1);
  ASSERT_TRUE(Eventually([&] { return Log(1).find(LeaderObserved(0)) != std::string::npos; }, 30s))
      << Logs();

  const auto storm = std::chrono::steady_clock::now();
  relay.Refuse(
      429, 1,
      {"PATCH /api/v1/nodes/", "GET /apis/coordination.k8s.io/", "PUT /apis/coordination.k8s.io/"});
  Drift();  // the leader's watch still streams: it sets the label back, into the storm
  const bool taken_over =
      Eventually([&] { return HolderIs(1) && Tier() == "gold"; },
                 kLeaseDuration + kRenewDeadline + 2 * kRetryPeriod + kStartLeading);
  std::cout << "another host corrected the drift " << SecondsSince(storm) << " s into the storm\n";
  EXPECT_TRUE(taken_over) << Logs();
  // The storm outlasts the takeover, then the old leader's server answers again for longer
  // than ten retries would have taken.
  std::this_thread::sleep_until(storm + 7s);
  relay.Forward();
  std::this_thread::sleep_until(storm + 14s);

  int late_writes = 0;
  for (const HttpFaultProxy::Forwarded& request : relay.ForwardedRequests()) {
    if (request.at >= storm && request.request.starts_with("PATCH /api/v1/nodes/")) {
      ADD_FAILURE() << request.request << " reached the server "
                    << SecondsSince(storm) - std::chrono::duration<double>(
                                                 std::chrono::steady_clock::now() - request.at)
                                                 .count()
                    << " s into the storm";
      ++late_writes;
    }
  }
  EXPECT_EQ(late_writes, 0) << Log(0);
  EXPECT_FALSE(Leads(0)) << Log(0);
  EXPECT_TRUE(HolderIs(1)) << Holder();
}

// Two hosts configured with one identity (cloned hosts, one configuration copied) are two
// candidates: one leads, the other follows.
TEST_F(LeaderElectionEndToEndTest, TwoHostsOfOneConfiguredIdentityElectOneLeader) {
  CreateNodeAndDesiredState();
  Start(0);
  Start(1, {.identity = hosts_[0].identity});
  const int leader = OneLeader(30s);
  ASSERT_NE(leader, -1) << Logs();
  ASSERT_TRUE(Eventually([&] { return Tier() == "gold"; }, 30s)) << Logs();
  // Over several lease durations, never both.
  const bool both = Eventually([&] { return Leaders().size() > 1; }, 3 * kLeaseDuration);
  EXPECT_FALSE(both) << Logs();
  const int follower = 1 - leader;
  EXPECT_EQ(Count(Log(follower), "\"became leader\""), 0u) << Log(follower);
  EXPECT_EQ(Patched(follower), 0u) << Log(follower);
  EXPECT_EQ(Count(Log(leader), "\"became leader\""), 1u) << Log(leader);
  EXPECT_TRUE(HolderIs(0)) << Holder();

  // Each process names its own identity once at start: the configured name with a suffix of
  // its own, as the Lease and the other host's "new leader observed" show it.
  const std::regex line("\"msg\":\"leader election identity\",\"identity\":\"(" +
                        hosts_[0].identity + "_[0-9a-f]{8})\"");
  std::vector<std::string> identities;
  for (int i = 0; i < 2; ++i) {
    const std::string log = Log(i);
    ASSERT_EQ(Count(log, "\"leader election identity\""), 1u) << log;
    const auto at = log.rfind('\n', log.find("\"leader election identity\"")) + 1;
    const std::string text = log.substr(at, log.find('\n', at) - at);
    std::smatch found;
    ASSERT_TRUE(std::regex_search(text, found, line)) << text;
    identities.push_back(found[1]);
  }
  EXPECT_NE(identities[0], identities[1]);
  EXPECT_EQ(Holder(), identities[leader]);
  EXPECT_NE(
      Log(follower).find("\"new leader observed\",\"identity\":\"" + identities[leader] + "\""),
      std::string::npos)
      << Log(follower);
}

// A host that cannot take part in the election says why, with the server's reason.
TEST_F(LeaderElectionEndToEndTest, EveryHostThatCannotTakePartSaysWhy) {
  Start(0, {.lease_namespace = "norvane-e2e-no-such-namespace"});
  const std::optional<std::string> no_rights = KubeconfigWithoutRights();
  if (no_rights) Start(1, {.kubeconfig = *no_rights});
  const std::string failed = "\"failed to acquire or renew the Lease\"";
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string log = Log(0);
        return log.find(failed) != std::string::npos &&
               log.find("namespaces \\\"norvane-e2e-no-such-namespace\\\" not found") !=
                   std::string::npos;
      },
      60s))
      << Log(0);
  if (!no_rights) GTEST_SKIP() << "no CA key beside " << kubeconfig_ << " for a user of no rights";
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string log = Log(1);
        return log.find(failed) != std::string::npos && log.find("forbidden") != std::string::npos;
      },
      60s))
      << Log(1);
}

// Timings that a Lease cannot hold, or that would leave a cluster without a leader for longer
// than an hour, are refused at start-up.
TEST_F(LeaderElectionEndToEndTest, ALeaseDurationLongerThanAnHourIsRefusedAtStartUp) {
  for (const std::int64_t seconds :
       {std::int64_t{3'000'000'000}, std::int64_t{10'000'000'000'000}}) {
    SCOPED_TRACE(seconds);
    Start(0, {.lease_duration = seconds});
    EXPECT_EQ(hosts_[0].daemon->WaitExit(10s), std::optional<int>(1));
    const std::string said = hosts_[0].daemon->Stderr() + Log(0);
    EXPECT_NE(said.find("leader_election.lease_duration must be at most 3600 seconds, not " +
                        std::to_string(seconds)),
              std::string::npos)
        << said;
  }
  EXPECT_EQ(Holder(), "");
}

// A leader whose connection to the API server hangs still ends within moments of SIGTERM: its
// release of the Lease is bounded, well within systemd's stop timeout.
TEST_F(LeaderElectionEndToEndTest, ALeaderCutOffFromTheServerStopsAtOnce) {
  TcpProxy proxy("127.0.0.1", ServerPort(kubeconfig_));
  CreateNodeAndDesiredState();
  Start(0, {.kubeconfig = KubeconfigThrough(kubeconfig_, proxy.Port(), dir_)});
  ASSERT_EQ(OneLeader(30s), 0) << Logs();
  proxy.Freeze();
  std::this_thread::sleep_for(kRetryPeriod);  // a renewal is under way, hanging
  const auto stopped = std::chrono::steady_clock::now();
  hosts_[0].daemon->Signal(SIGTERM);
  const std::optional<int> status = hosts_[0].daemon->WaitExit(4s);
  std::cout << "cut-off leader ended " << SecondsSince(stopped) << " s after SIGTERM\n";
  EXPECT_EQ(status, std::optional<int>(0)) << Log(0);
  proxy.Resume();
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
    auto client = kube::RestClient::New(*config, RealEnv());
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
        return now != -1 && HolderIs(now);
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
