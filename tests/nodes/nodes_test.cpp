// End-to-end tests of the node labels and taints reconciliation: the norvane binary with the
// ConfigMap store against the real API server of NORVANE_TEST_KUBECONFIG.
//
// The daemon reconciles every Node of the server, so the ConfigMaps name only this test's
// nodes; the ConfigMaps found before the test are put back afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_fixture.h"
#include "cluster/proxied_kubeconfig.h"
#include "daemon/daemon.h"
#include "kube/rest_client.h"
#include "support/log_capture.h"
#include "tcp_proxy/tcp_proxy.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kConfigMaps[] = "/api/v1/namespaces/kube-system/configmaps";

class NodesEndToEndTest : public ClusterFixture {
 protected:
  void SetUp() override {
    ClusterFixture::SetUp();
    if (!api_) return;
    gpu_ = "norvane-e2e-gpu-" + suffix_;
    lone_ = "norvane-e2e-lone-" + suffix_;
  }

  void TearDown() override {
    if (!api_) return;
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      daemon_->WaitExit(5s);
    }
    for (const std::string& name : created_) (void)api_->Delete("/api/v1/nodes/" + name);
    ClusterFixture::TearDown();
  }

  void CreateNode(const std::string& name, json labels, json taints) {
    json node = {{"apiVersion", "v1"},
                 {"kind", "Node"},
                 {"metadata", {{"name", name}, {"labels", std::move(labels)}}},
                 {"spec", {{"taints", std::move(taints)}}}};
    auto created = api_->Post("/api/v1/nodes", node.dump());
    ASSERT_TRUE(created.ok()) << created.error().message();
    created_.push_back(name);
  }

  json GetNode(const std::string& name) {
    auto found = api_->Get("/api/v1/nodes/" + name);
    EXPECT_TRUE(found.ok()) << found.error().message();
    return found.ok() ? json::parse(*found) : json::object();
  }

  // Creates or replaces kube-system/<name> with the document under "config".
  void PutConfigMap(const std::string& name, const std::string& document) {
    const std::string path = std::string(kConfigMaps) + "/" + name;
    json config_map = {{"apiVersion", "v1"},
                       {"kind", "ConfigMap"},
                       {"metadata", {{"name", name}, {"namespace", "kube-system"}}},
                       {"data", {{"config", document}}}};
    auto patched = api_->Patch(path, kube::PatchType::kMerge, config_map.dump());
    if (!patched.ok()) {
      auto created = api_->Post(kConfigMaps, config_map.dump());
      ASSERT_TRUE(created.ok()) << created.error().message();
    }
  }

  // Creates or replaces kube-system/<name> with exactly `data`.
  void ReplaceConfigMap(const std::string& name, const json& data) {
    (void)api_->Delete(std::string(kConfigMaps) + "/" + name);
    json config_map = {{"apiVersion", "v1"},
                       {"kind", "ConfigMap"},
                       {"metadata", {{"name", name}, {"namespace", "kube-system"}}},
                       {"data", data}};
    auto created = api_->Post(kConfigMaps, config_map.dump());
    ASSERT_TRUE(created.ok()) << created.error().message();
  }

  struct DaemonOptions {
    std::string kubeconfig = "";  // default: the test's own
    std::string kubernetes = "";  // more lines of the kubernetes section
    std::string controller = "";  // more lines of the controller section
  };
  void StartDaemon() { StartDaemon(DaemonOptions()); }
  void StartDaemon(DaemonOptions options) {
    if (options.kubeconfig.empty()) options.kubeconfig = kubeconfig_;
    const std::string config =
        dir_.Write("norvane.yaml", "log:\n  file: " + LogPath() +
                                       "\n  debug: true\n"
                                       "server:\n  ip: 127.0.0.1\n  port: " +
                                       std::to_string(FreePort()) +
                                       "\nkubernetes:\n  admin_config_path: " + options.kubeconfig +
                                       "\n" + options.kubernetes +
                                       "\nmanifest_repository: configMap\n"
                                       "controller:\n  event_handler_resync_period: 2\n"
                                       "  config_map_request_interval: 1\n"
                                       "  patch_labels_attempts: 5\n" +
                                       options.controller);
    daemon_ =
        std::make_unique<Daemon>(std::vector<std::string>{NorvaneBinary(), "--config", config});
  }

  int ServerPort() { return ::norvane::testing::ServerPort(kubeconfig_); }
  std::string KubeconfigThrough(const TcpProxy& proxy) {
    return ::norvane::testing::KubeconfigThrough(kubeconfig_, proxy.Port(), dir_);
  }

  std::string LogPath() const { return dir_.Path() + "/norvane.log"; }
  std::string Log() const { return ReadFile(LogPath()); }

  // The group-map documents naming the gpu node.
  std::string LabelsDocument(const std::string& tier) const {
    return "e2e-gpu:\n  labels:\n    tier: " + tier +
           "\n    remove-me: _null\n    kubernetes.io/os: windows\n  nodes:\n    " + gpu_ + ":\n";
  }
  std::string TaintsDocument() const {
    return "e2e-gpu:\n  taints:\n"
           "    - key: dedicated\n      value: gpu\n      effect: NoSchedule\n"
           "    - key: maintenance\n      effect: NoExecute\n"
           "    - key: node.kubernetes.io/unschedulable\n      value: x\n      effect: NoExecute\n"
           "  nodes:\n    " +
           gpu_ + ":\n";
  }

  static json ServiceTaints(const json& node) {
    json kept = json::array();
    for (const json& taint : node["spec"].value("taints", json::array())) {
      if (taint["key"].get<std::string>().rfind("node.kubernetes.io/", 0) == 0) {
        kept.push_back(taint);
      }
    }
    return kept;
  }

  // The taints as key=value:effect texts, in order (time added left out).
  static std::vector<std::string> TaintTexts(const json& taints) {
    std::vector<std::string> out;
    for (const json& taint : taints) {
      out.push_back(taint["key"].get<std::string>() + "=" + taint.value("value", "") + ":" +
                    taint["effect"].get<std::string>());
    }
    return out;
  }

  std::string gpu_;
  std::string lone_;
  std::vector<std::string> created_;
  TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(NodesEndToEndTest, ReconcilesLabelsAndTaintsOfEveryNode) {
  CreateNode(
      gpu_,
      {{"tier", "drifted"}, {"keep", "me"}, {"remove-me", "x"}, {"kubernetes.io/os", "linux"}},
      json::array({{{"key", "dedicated"}, {"value", "old"}, {"effect", "NoSchedule"}},
                   {{"key", "stray"}, {"value", "x"}, {"effect", "NoExecute"}},
                   {{"key", "node.kubernetes.io/unschedulable"}, {"effect", "NoSchedule"}}}));
  CreateNode(
      lone_, {{"tier", "drifted"}},
      json::array({{{"key", "stray"}, {"value", "x"}, {"effect", "NoSchedule"}},
                   {{"key", "node.kubernetes.io/unschedulable"}, {"effect", "NoSchedule"}}}));
  PutConfigMap("norvane-labels", LabelsDocument("batch"));
  PutConfigMap("norvane-taints", TaintsDocument());
  // Service taints as the server gave them (admission may add node.kubernetes.io/not-ready).
  const json gpu_service = ServiceTaints(GetNode(gpu_));
  const json lone_service = ServiceTaints(GetNode(lone_));
  ASSERT_FALSE(gpu_service.empty());

  StartDaemon();
  std::vector<std::string> want_gpu_taints = TaintTexts(gpu_service);
  want_gpu_taints.push_back("dedicated=gpu:NoSchedule");
  want_gpu_taints.push_back("maintenance=:NoExecute");
  const bool reconciled = Eventually(
      [&] {
        json gpu = GetNode(gpu_);
        json lone = GetNode(lone_);
        return gpu["metadata"]["labels"].value("tier", "") == "batch" &&
               !gpu["metadata"]["labels"].contains("remove-me") &&
               TaintTexts(gpu["spec"].value("taints", json::array())) == want_gpu_taints &&
               TaintTexts(lone["spec"].value("taints", json::array())) == TaintTexts(lone_service);
      },
      30s);
  ASSERT_TRUE(reconciled) << GetNode(gpu_).dump() << "\n" << GetNode(lone_).dump() << "\n" << Log();

  json gpu = GetNode(gpu_);
  EXPECT_EQ(gpu["metadata"]["labels"]["keep"], "me");                  // not in the desired state
  EXPECT_EQ(gpu["metadata"]["labels"]["kubernetes.io/os"], "linux");   // a service label
  EXPECT_EQ(GetNode(lone_)["metadata"]["labels"]["tier"], "drifted");  // in no group

  // A drifted label comes back with the update event.
  ASSERT_TRUE(api_->Patch("/api/v1/nodes/" + gpu_, kube::PatchType::kMerge,
                          R"({"metadata":{"labels":{"tier":"drifted-again"}}})")
                  .ok());
  EXPECT_TRUE(Eventually(
      [&] { return GetNode(gpu_)["metadata"]["labels"].value("tier", "") == "batch"; }, 20s))
      << Log();

  // An unchanged desired state writes nothing more: the nodes stay as they are over resyncs.
  std::this_thread::sleep_for(3s);  // let the echo of the restore settle
  const std::string gpu_version = GetNode(gpu_)["metadata"]["resourceVersion"];
  const std::string lone_version = GetNode(lone_)["metadata"]["resourceVersion"];
  std::this_thread::sleep_for(5s);  // two resync periods
  EXPECT_EQ(GetNode(gpu_)["metadata"]["resourceVersion"], gpu_version);
  EXPECT_EQ(GetNode(lone_)["metadata"]["resourceVersion"], lone_version);

  const std::string text = Log();
  EXPECT_NE(text.find("norvane controller synced and ready"), std::string::npos);
  EXPECT_NE(text.find("\"node has been tainted\",\"node\":\"" + lone_ + "\""), std::string::npos);
}

TEST_F(NodesEndToEndTest, AChangedConfigMapReachesTheNodes) {
  CreateNode(gpu_, {{"tier", "batch"}}, json::array());
  PutConfigMap("norvane-labels", LabelsDocument("batch"));
  PutConfigMap("norvane-taints", TaintsDocument());
  StartDaemon();
  ASSERT_TRUE(Eventually(
      [&] { return TaintTexts(GetNode(gpu_)["spec"].value("taints", json::array())).size() >= 2; },
      30s))
      << Log();

  PutConfigMap("norvane-labels", LabelsDocument("web"));
  // No event of the node is needed: the resync (2 s) comes after the interval (1 s).
  EXPECT_TRUE(Eventually(
      [&] { return GetNode(gpu_)["metadata"]["labels"].value("tier", "") == "web"; }, 20s))
      << Log();
}

// A node in no group keeps the taints that the node lifecycle, the cloud provider, the
// cluster autoscaler and the configuration own. A taints ConfigMap without "config" is an
// empty desired state, and the daemon says so once per change of the ConfigMap.
TEST_F(NodesEndToEndTest, NodeInNoGroupKeepsProtectedTaintsAndAMissingConfigKeyIsReported) {
  CreateNode(
      lone_, json::object(),
      json::array({{{"key", "node.kubernetes.io/pid-pressure"}, {"effect", "NoSchedule"}},
                   {{"key", "stray"}, {"value", "x"}, {"effect", "NoSchedule"}},
                   {{"key", "node.cloudprovider.kubernetes.io/shutdown"}, {"effect", "NoSchedule"}},
                   {{"key", "ToBeDeletedByClusterAutoscaler"},
                    {"value", "1765772628"},
                    {"effect", "NoSchedule"}},
                   {{"key", "DeletionCandidateOfClusterAutoscaler"},
                    {"value", "1765772600"},
                    {"effect", "PreferNoSchedule"}},
                   {{"key", "node-role.kubernetes.io/control-plane"}, {"effect", "NoSchedule"}}}));
  const json created = GetNode(lone_);
  json kept = json::array();  // as the server keeps them, admission's not-ready included
  for (const json& taint : created["spec"]["taints"]) {
    if (taint["key"] != "stray") kept.push_back(taint);
  }
  PutConfigMap("norvane-labels", LabelsDocument("batch"));
  ReplaceConfigMap("norvane-taints", {{"config.yaml", TaintsDocument()}, {"notes", "x"}});

  StartDaemon({.controller = "  protected_taint_keys: [node-role.kubernetes.io/control-plane]\n"});
  ASSERT_TRUE(Eventually(
      [&] { return GetNode(lone_)["spec"].value("taints", json::array()).size() == kept.size(); },
      30s))
      << GetNode(lone_).dump() << "\n"
      << Log();
  EXPECT_EQ(TaintTexts(GetNode(lone_)["spec"]["taints"]), TaintTexts(kept));

  auto warnings = [&] {
    std::vector<std::string> keys;
    for (const json& line : testing::ReadLogLines(LogPath())) {
      if (line.value("msg", "") == "configMap has no config key: its desired state is empty") {
        EXPECT_EQ(line["level"], "warn");
        EXPECT_EQ(line["configmap"], "kube-system/norvane-taints");
        keys.push_back(line["keys"]);
      }
    }
    return keys;
  };
  // Several reads of the same ConfigMap (every resync after the 1 s interval): one warning.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(warnings(), std::vector<std::string>{"config.yaml,notes"}) << Log();
  EXPECT_EQ(TaintTexts(GetNode(lone_)["spec"]["taints"]), TaintTexts(kept));

  // A change of the ConfigMap that still lacks the key: one more.
  ReplaceConfigMap("norvane-taints", {{"config.yml", TaintsDocument()}});
  EXPECT_TRUE(Eventually([&] { return warnings().size() == 2; }, 20s)) << Log();
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"config.yaml,notes", "config.yml"})) << Log();
}

// The API server goes away and comes back while the node changes: a service taint added
// meanwhile stays (the daemon's cached copy is out of date until its watch is back), and
// label drift made meanwhile is corrected once it is.
TEST_F(NodesEndToEndTest, ServerComingBackNeitherDropsServiceTaintsNorKeepsDrift) {
  TcpProxy proxy("127.0.0.1", ServerPort());

  CreateNode(gpu_, {{"tier", "batch"}}, json::array());
  PutConfigMap("norvane-labels", LabelsDocument("batch"));
  PutConfigMap("norvane-taints", TaintsDocument());
  StartDaemon({.kubeconfig = KubeconfigThrough(proxy)});
  ASSERT_TRUE(Eventually(
      [&] {
        json gpu = GetNode(gpu_);
        return gpu["metadata"]["labels"].value("tier", "") == "batch" &&
               TaintTexts(gpu["spec"].value("taints", json::array())).size() >= 2;
      },
      30s))
      << Log();

  proxy.Cut();
  json taints = GetNode(gpu_)["spec"].value("taints", json::array());
  taints.push_back({{"key", "node.kubernetes.io/unreachable"}, {"effect", "NoExecute"}});
  ASSERT_TRUE(api_->Patch("/api/v1/nodes/" + gpu_, kube::PatchType::kMerge,
                          json({{"metadata", {{"labels", {{"tier", "drifted"}}}}},
                                {"spec", {{"taints", taints}}}})
                              .dump())
                  .ok());
  std::this_thread::sleep_for(10s);  // a restart's length: the daemon's retries back off
  proxy.Resume();
  const auto resumed = std::chrono::steady_clock::now();

  auto has_unreachable = [&] {
    for (const std::string& t : TaintTexts(GetNode(gpu_)["spec"].value("taints", json::array()))) {
      if (t == "node.kubernetes.io/unreachable=:NoExecute") return true;
    }
    return false;
  };
  bool kept = true;
  const bool corrected = Eventually(
      [&] {
        kept = kept && has_unreachable();
        return GetNode(gpu_)["metadata"]["labels"].value("tier", "") == "batch";
      },
      60s);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed);
  std::cout << "label drift corrected " << seconds.count() << " s after the server came back\n";
  EXPECT_TRUE(corrected) << Log();
  // Several resyncs more (period 2 s) with the copy the watch brought.
  for (int i = 0; i < 25 && kept; ++i) {
    kept = has_unreachable();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(kept) << GetNode(gpu_).dump() << "\n" << Log();
}

// A hung API server (connections held, nothing answered): each request runs out after
// kubernetes.request_timeout and is logged as an error, and the daemon goes on afterwards.
TEST_F(NodesEndToEndTest, RequestsToAHungServerRunOutAndAreLogged) {
  TcpProxy proxy("127.0.0.1", ServerPort());

  CreateNode(gpu_, {{"tier", "batch"}}, json::array());
  PutConfigMap("norvane-labels", LabelsDocument("batch"));
  PutConfigMap("norvane-taints", TaintsDocument());
  StartDaemon({.kubeconfig = KubeconfigThrough(proxy), .kubernetes = "  request_timeout: 2"});
  ASSERT_TRUE(Eventually(
      [&] { return TaintTexts(GetNode(gpu_)["spec"].value("taints", json::array())).size() >= 2; },
      30s))
      << Log();

  proxy.Freeze();
  const bool logged = Eventually(
      [&] { return Log().find("Operation timed out after 2") != std::string::npos; }, 20s);
  proxy.Resume();
  EXPECT_TRUE(logged) << Log();

  ASSERT_TRUE(api_->Patch("/api/v1/nodes/" + gpu_, kube::PatchType::kMerge,
                          R"({"metadata":{"labels":{"tier":"drifted"}}})")
                  .ok());
  EXPECT_TRUE(Eventually(
      [&] { return GetNode(gpu_)["metadata"]["labels"].value("tier", "") == "batch"; }, 40s))
      << Log();
}

}  // namespace
}  // namespace norvane::testing
