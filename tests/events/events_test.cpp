// End-to-end tests of the Events on Nodes: the norvane binary with the ConfigMap store against
// the real API server of NORVANE_TEST_KUBECONFIG, its metrics scraped over HTTP.
//
// The daemon reconciles every Node of the server, so the ConfigMaps name only this test's
// node; the Events it writes are found as `kubectl describe node` finds them.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/cluster_fixture.h"
#include "cluster/proxied_kubeconfig.h"
#include "daemon/daemon.h"
#include "http_fault_proxy/http_fault_proxy.h"
#include "kube/rest_client.h"
#include "support/temp_dir.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class EventsEndToEndTest : public ClusterFixture {
 protected:
  void SetUp() override {
    ClusterFixture::SetUp();
    if (!api_) return;
    node_ = "norvane-e2e-events-" + suffix_;
    identity_ = "norvane-e2e-host-" + suffix_;
  }

  void TearDown() override {
    if (!api_) return;
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      daemon_->WaitExit(5s);
    }
    // The Events this daemon wrote, on any node.
    if (auto list = api_->Get("/api/v1/namespaces/default/events?fieldSelector=source%3Dnorvane");
        list.ok()) {
      const json events = json::parse(*list);
      for (const json& event : events["items"]) {
        if (event.value("reportingInstance", "") != identity_) continue;
        (void)api_->Delete("/api/v1/namespaces/default/events/" +
                           event["metadata"]["name"].get<std::string>());
      }
    }
    (void)api_->Delete("/api/v1/nodes/" + node_);
    ClusterFixture::TearDown();
  }

  // A node that lacks its group's label and carries a stray taint, and the group.
  void CreateDriftedNode() {
    json node = {
        {"apiVersion", "v1"},
        {"kind", "Node"},
        {"metadata", {{"name", node_}, {"labels", {{"keep", "me"}}}}},
        {"spec", {{"taints", json::array({{{"key", "stray"}, {"effect", "NoExecute"}}})}}}};
    auto created = api_->Post("/api/v1/nodes", node.dump());
    ASSERT_TRUE(created.ok()) << created.error().message();
    ReplaceDesiredState("norvane-labels",
                        "e2e-events:\n  labels:\n    tier: gpu\n  nodes:\n    " + node_ + ":\n");
    ReplaceDesiredState("norvane-taints",
                        "e2e-events:\n  taints:\n    - key: dedicated\n      value: gpu\n"
                        "      effect: NoSchedule\n  nodes:\n    " +
                            node_ + ":\n");
  }

  void StartDaemon(bool events, const std::string& kubeconfig = "") {
    metrics_port_ = FreePort();
    const std::string config = dir_.Write(
        "norvane.yaml",
        "log:\n  file: " + dir_.Path("norvane.log") + "\nserver:\n  ip: 127.0.0.1\n  port: " +
            std::to_string(FreePort()) + "\nkubernetes:\n  admin_config_path: " +
            (kubeconfig.empty() ? kubeconfig_ : kubeconfig) +
            "\nmanifest_repository: configMap\n"
            "controller:\n  event_handler_resync_period: 2\n  config_map_request_interval: 1\n"
            "leader_election:\n  identity: " +
            identity_ + "\nmetrics:\n  enabled: true\n  ip: 127.0.0.1\n  port: " +
            std::to_string(metrics_port_) + "\nevents:\n  enabled: " + (events ? "true" : "false") +
            "\n");
    daemon_ =
        std::make_unique<Daemon>(std::vector<std::string>{NorvaneBinary(), "--config", config});
  }

  // The value of the series `series` (name and labels as the exposition writes them).
  std::optional<double> Metric(const std::string& series) {
    httplib::Client client("127.0.0.1", metrics_port_);
    client.set_read_timeout(5, 0);
    auto scraped = client.Get("/metrics");
    if (!scraped || scraped->status != 200) return std::nullopt;
    std::istringstream lines(scraped->body);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    }
    return std::nullopt;
  }

  // Waits until `passes` more passes over every node have ended.
  bool AwaitPasses(int passes) {
    double last = Metric("norvane_last_pass_end_timestamp_seconds").value_or(0);
    for (int seen = 0; seen < passes;) {
      const bool moved = Eventually(
          [&] { return Metric("norvane_last_pass_end_timestamp_seconds").value_or(0) > last; },
          20s);
      if (!moved) return false;
      last = *Metric("norvane_last_pass_end_timestamp_seconds");
      ++seen;
    }
    return true;
  }

  json Node() {
    auto found = api_->Get("/api/v1/nodes/" + node_);
    return found.ok() ? json::parse(*found) : json::object();
  }
  bool Restored() {
    const json node = Node();
    bool dedicated = false;
    for (const json& taint : node["spec"].value("taints", json::array())) {
      if (taint["key"] == "stray") return false;
      dedicated = dedicated || taint["key"] == "dedicated";
    }
    return dedicated && node["metadata"]["labels"].value("tier", "") == "gpu";
  }

  // The node's Events by reason, found as `kubectl describe node` finds them: kind, name and
  // the name as uid.
  std::map<std::string, json> EventsByReason() {
    auto list = api_->Get(
        "/api/v1/namespaces/default/events?fieldSelector=involvedObject.kind%3DNode,"
        "involvedObject.name%3D" +
        node_ + ",involvedObject.uid%3D" + node_);
    std::map<std::string, json> by_reason;
    if (!list.ok()) return by_reason;
    const json events = json::parse(*list);
    for (const json& event : events["items"]) {
      EXPECT_FALSE(by_reason.contains(event["reason"]))
          << "a second Event: " << event["message"] << " from " << event["reportingInstance"]
          << "; the first: " << by_reason[event["reason"]]["message"];
      by_reason[event["reason"]] = event;
    }
    return by_reason;
  }

  std::string Log() const { return ReadFile(dir_.Path("norvane.log")); }
  // The daemon's lines about this test's node.
  std::string NodeLog() const {
    std::istringstream lines(Log());
    std::string out;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(node_) != std::string::npos || line.find("event") != std::string::npos)
        out += line + "\n";
    }
    return out;
  }

  std::string node_;
  std::string identity_;
  TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
  int metrics_port_ = 0;
};

TEST_F(EventsEndToEndTest, ARestoredNodeTellsWhyRepeatsCountOnOneEventAndNoOpPassesTellNothing) {
  if (!api_) return;
  CreateDriftedNode();
  StartDaemon(true);
  ASSERT_TRUE(Eventually([&] { return EventsByReason().size() == 2; }, 30s)) << NodeLog();
  ASSERT_TRUE(Restored()) << Node().dump();

  std::map<std::string, json> events = EventsByReason();
  const json& labels = events["LabelsRestored"];
  EXPECT_EQ(labels["message"], "set tier=gpu");
  EXPECT_EQ(events["TaintsRestored"]["message"],
            "added dedicated=gpu:NoSchedule; removed stray:NoExecute");
  for (const auto& [reason, event] : events) {
    EXPECT_EQ(event["type"], "Normal") << reason;
    EXPECT_EQ(event["involvedObject"]["kind"], "Node") << reason;
    EXPECT_EQ(event["source"], (json{{"component", "norvane"}, {"host", identity_}})) << reason;
    EXPECT_EQ(event["reportingComponent"], "norvane") << reason;
    EXPECT_EQ(event["reportingInstance"], identity_) << reason;
  }
  EXPECT_EQ(Metric("norvane_group_nodes{group=\"e2e-events\",handler=\"labels\"}"), 1);

  // The same drift again: the same Event counts once more. (A pass whose cached node lags
  // the daemon's own patch sends the same label patch again, and counts again.)
  const int restored = events["LabelsRestored"]["count"];
  ASSERT_TRUE(api_->Patch("/api/v1/nodes/" + node_, kube::PatchType::kMerge,
                          R"({"metadata":{"labels":{"tier":null}}})")
                  .ok());
  ASSERT_TRUE(Eventually(
      [&] { return EventsByReason()["LabelsRestored"]["count"].get<int>() > restored; }, 30s))
      << Log();

  // Passes that change nothing write nothing.
  ASSERT_TRUE(AwaitPasses(2)) << Log();
  const std::map<std::string, json> settled = EventsByReason();
  ASSERT_TRUE(AwaitPasses(2)) << Log();
  events = EventsByReason();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& [reason, event] : events) {
    EXPECT_EQ(event["count"], settled.at(reason)["count"]) << reason;
  }
  EXPECT_EQ(Metric("norvane_group_nodes_changed{group=\"e2e-events\",handler=\"labels\"}"), 0);
  const int repeats = events["LabelsRestored"]["count"].get<int>() +
                      events["TaintsRestored"]["count"].get<int>() - 2;
  EXPECT_EQ(Metric("norvane_events_recorded_total{result=\"aggregated\"}"), repeats);
}

// Without the setting no Event is written; with an events API that refuses every write the
// node is restored all the same and each Event is counted as dropped.
TEST_F(EventsEndToEndTest, WithoutEventsOrWithAFailingEventsApiTheNodeIsRestoredWithoutEvents) {
  if (!api_) return;
  const std::string token_path =
      kubeconfig_.substr(0, kubeconfig_.rfind('/') + 1) + "pki/admin.token";
  if (access(token_path.c_str(), R_OK) != 0) GTEST_SKIP() << "no admin token beside the kubeconfig";
  HttpFaultProxy relay("127.0.0.1", ServerPort(kubeconfig_), ReadFile(token_path));
  relay.Refuse(500, 0, {"POST /api/v1/namespaces/default/events"});
  const std::string relayed = KubeconfigForRelay(relay.Port(), dir_.Path(""));
  struct Case {
    const char* name;
    bool events;
    double dropped;  // at least
  };
  for (const Case& c : {Case{"events off", false, 0}, Case{"events API failing", true, 2}}) {
    CreateDriftedNode();
    StartDaemon(c.events, relayed);
    ASSERT_TRUE(Eventually([&] { return Restored(); }, 30s)) << c.name << "\n" << Log();
    ASSERT_TRUE(AwaitPasses(1)) << c.name << "\n" << Log();
    EXPECT_TRUE(EventsByReason().empty()) << c.name;
    const double dropped =
        Metric("norvane_events_dropped_total{reason=\"write_error\"}").value_or(-1);
    EXPECT_GE(dropped, c.dropped) << c.name;
    if (!c.events) {
      EXPECT_EQ(dropped, 0) << c.name;
    }
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->WaitExit(10s), 0) << c.name;
    daemon_.reset();
    (void)api_->Delete("/api/v1/nodes/" + node_);
    ASSERT_TRUE(Eventually([&] { return !api_->Get("/api/v1/nodes/" + node_).ok(); }, 10s));
  }
}

}  // namespace
}  // namespace norvane::testing
