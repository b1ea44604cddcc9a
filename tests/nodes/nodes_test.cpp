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

  void createNode(const std::string& name, json labels, json taints) {
    json node = {{"apiVersion", "v1"},
                 {"kind", "Node"},
                 {"metadata", {{"name", name}, {"labels", std::move(labels)}}},
                 {"spec", {{"taints", std::move(taints)}}}};
    auto created = api_->Post("/api/v1/nodes", node.dump());
    ASSERT_TRUE(created.ok()) << created.error().message();
    created_.push_back(name);
  }

  json getNode(const std::string& name) {
    auto found = api_->Get("/api/v1/nodes/" + name);
    EXPECT_TRUE(found.ok()) << found.error().message();
    return found.ok() ? json::parse(*found) : json::object();
  }

  // Creates or replaces kube-system/<name> with the document under "config".
  void putConfigMap(const std::string& name, const std::string& document) {
    const std::string path = std::string(kConfigMaps) + "/" + name;
    json configMap = {{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", {{"name", name}, {"namespace", "kube-system"}}},
                      {"data", {{"config", document}}}};
    auto patched = api_->Patch(path, kube::PatchType::kMerge, configMap.dump());
    if (!patched.ok()) {
      auto created = api_->Post(kConfigMaps, configMap.dump());
      ASSERT_TRUE(created.ok()) << created.error().message();
    }
  }

  // Creates or replaces kube-system/<name> with exactly `data`.
  void replaceConfigMap(const std::string& name, const json& data) {
    (void)api_->Delete(std::string(kConfigMaps) + "/" + name);
    json configMap = {{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", {{"name", name}, {"namespace", "kube-system"}}},
                      {"data", data}};
    auto created = api_->Post(kConfigMaps, configMap.dump());
    ASSERT_TRUE(created.ok()) << created.error().message();
  }

  struct DaemonOptions {
    std::string kubeconfig = "";  // default: the test's own
    std::string kubernetes = "";  // more lines of the kubernetes section
    std::string controller = "";  // more lines of the controller section
  };
  void startDaemon() { startDaemon(DaemonOptions()); }
  void startDaemon(DaemonOptions options) {
    if (options.kubeconfig.empty()) options.kubeconfig = kubeconfig_;
    const std::string config =
        dir_.Write("norvane.yaml", "log:\n  file: " + logPath() +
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

  int serverPort() { return ServerPort(kubeconfig_); }
  std::string kubeconfigThrough(const TcpProxy& proxy) {
    return KubeconfigThrough(kubeconfig_, proxy.port(), dir_);
  }

  std::string logPath() const { return dir_.path() + "/norvane.log"; }
  std::string log() const { return ReadFile(logPath()); }

  // The group-map documents naming the gpu node.
  std::string labelsDocument(const std::string& tier) const {
    return "e2e-gpu:\n  labels:\n    tier: " + tier +
           "\n    remove-me: _null\n    kubernetes.io/os: windows\n  nodes:\n    " + gpu_ + ":\n";
  }
  std::string taintsDocument() const {
    return "e2e-gpu:\n  taints:\n"
           "    - key: dedicated\n      value: gpu\n      effect: NoSchedule\n"
           "    - key: maintenance\n      effect: NoExecute\n"
           "    - key: node.kubernetes.io/unschedulable\n      value: x\n      effect: NoExecute\n"
           "  nodes:\n    " +
           gpu_ + ":\n";
  }

  static json serviceTaints(const json& node) {
    json kept = json::array();
    for (const json& taint : node["spec"].value("taints", json::array())) {
      if (taint["key"].get<std::string>().rfind("node.kubernetes.io/", 0) == 0) {
        kept.push_back(taint);
      }
    }
    return kept;
  }

  // The taints as key=value:effect texts, in order (time added left out).
  static std::vector<std::string> taintTexts(const json& taints) {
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
  createNode(
      gpu_,
      {{"tier", "drifted"}, {"keep", "me"}, {"remove-me", "x"}, {"kubernetes.io/os", "linux"}},
      json::array({{{"key", "dedicated"}, {"value", "old"}, {"effect", "NoSchedule"}},
                   {{"key", "stray"}, {"value", "x"}, {"effect", "NoExecute"}},
                   {{"key", "node.kubernetes.io/unschedulable"}, {"effect", "NoSchedule"}}}));
  createNode(
      lone_, {{"tier", "drifted"}},
      json::array({{{"key", "stray"}, {"value", "x"}, {"effect", "NoSchedule"}},
                   {{"key", "node.kubernetes.io/unschedulable"}, {"effect", "NoSchedule"}}}));
  putConfigMap("norvane-labels", labelsDocument("batch"));
  putConfigMap("norvane-taints", taintsDocument());
  // Service taints as the server gave them (admission may add node.kubernetes.io/not-ready).
  const json gpuService = serviceTaints(getNode(gpu_));
  const json loneService = serviceTaints(getNode(lone_));
  ASSERT_FALSE(gpuService.empty());

  startDaemon();
  std::vector<std::string> wantGpuTaints = taintTexts(gpuService);
  wantGpuTaints.push_back("dedicated=gpu:NoSchedule");
  wantGpuTaints.push_back("maintenance=:NoExecute");
  const bool reconciled = Eventually(
      [&] {
        json gpu = getNode(gpu_);
        json lone = getNode(lone_);
        return gpu["metadata"]["labels"].value("tier", "") == "batch" &&
               !gpu["metadata"]["labels"].contains("remove-me") &&
               taintTexts(gpu["spec"].value("taints", json::array())) == wantGpuTaints &&
               taintTexts(lone["spec"].value("taints", json::array())) == taintTexts(loneService);
      },
      30s);
  ASSERT_TRUE(reconciled) << getNode(gpu_).dump() << "\n" << getNode(lone_).dump() << "\n" << log();

  json gpu = getNode(gpu_);
  EXPECT_EQ(gpu["metadata"]["labels"]["keep"], "me");                  // not in the desired state
  EXPECT_EQ(gpu["metadata"]["labels"]["kubernetes.io/os"], "linux");   // a service label
  EXPECT_EQ(getNode(lone_)["metadata"]["labels"]["tier"], "drifted");  // in no group

  // A drifted label comes back with the update event.
  ASSERT_TRUE(api_->Patch("/api/v1/nodes/" + gpu_, kube::PatchType::kMerge,
                          R"({"metadata":{"labels":{"tier":"drifted-again"}}})")
                  .ok());
  EXPECT_TRUE(Eventually(
      [&] { return getNode(gpu_)["metadata"]["labels"].value("tier", "") == "batch"; }, 20s))
      << log();

  // An unchanged desired state writes nothing more: the nodes stay as they are over resyncs.
  std::this_thread::sleep_for(3s);  // let the echo of the restore settle
  const std::string gpuVersion = getNode(gpu_)["metadata"]["resourceVersion"];
  const std::string loneVersion = getNode(lone_)["metadata"]["resourceVersion"];
  std::this_thread::sleep_for(5s);  // two resync periods
  EXPECT_EQ(getNode(gpu_)["metadata"]["resourceVersion"], gpuVersion);
  EXPECT_EQ(getNode(lone_)["metadata"]["resourceVersion"], loneVersion);

  const std::string text = log();
  EXPECT_NE(text.find("norvane controller synced and ready"), std::string::npos);
  EXPECT_NE(text.find("\"node has been tainted\",\"node\":\"" + lone_ + "\""), std::string::npos);
}

TEST_F(NodesEndToEndTest, AChangedConfigMapReachesTheNodes) {
  createNode(gpu_, {{"tier", "batch"}}, json::array());
  putConfigMap("norvane-labels", labelsDocument("batch"));
  putConfigMap("norvane-taints", taintsDocument());
  startDaemon();
  ASSERT_TRUE(Eventually(
      [&] { return taintTexts(getNode(gpu_)["spec"].value("taints", json::array())).size() >= 2; },
      30s))
      << log();

  putConfigMap("norvane-labels", labelsDocument("web"));
  // No event of the node is needed: the resync (2 s) comes after the interval (1 s).
  EXPECT_TRUE(Eventually(
      [&] { return getNode(gpu_)["metadata"]["labels"].value("tier", "") == "web"; }, 20s))
      << log();
}

// A node in no group keeps the taints that the node lifecycle, the cloud provider, the
// cluster autoscaler and the configuration own. A taints ConfigMap without "config" is an
// empty desired state, and the daemon says so once per change of the ConfigMap.
TEST_F(NodesEndToEndTest, NodeInNoGroupKeepsProtectedTaintsAndAMissingConfigKeyIsReported) {
  createNode(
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
  const json created = getNode(lone_);
  json kept = json::array();  // as the server keeps them, admission's not-ready included
  for (const json& taint : created["spec"]["taints"]) {
    if (taint["key"] != "stray") kept.push_back(taint);
  }
  putConfigMap("norvane-labels", labelsDocument("batch"));
  replaceConfigMap("norvane-taints", {{"config.yaml", taintsDocument()}, {"notes", "x"}});

  startDaemon({.controller = "  protected_taint_keys: [node-role.kubernetes.io/control-plane]\n"});
  ASSERT_TRUE(Eventually(
      [&] { return getNode(lone_)["spec"].value("taints", json::array()).size() == kept.size(); },
      30s))
      << getNode(lone_).dump() << "\n"
      << log();
  EXPECT_EQ(taintTexts(getNode(lone_)["spec"]["taints"]), taintTexts(kept));

  auto warnings = [&] {
    std::vector<std::string> keys;
    for (const json& line : testing::ReadLogLines(logPath())) {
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
  EXPECT_EQ(warnings(), std::vector<std::string>{"config.yaml,notes"}) << log();
  EXPECT_EQ(taintTexts(getNode(lone_)["spec"]["taints"]), taintTexts(kept));

  // A change of the ConfigMap that still lacks the key: one more.
  replaceConfigMap("norvane-taints", {{"config.yml", taintsDocument()}});
  EXPECT_TRUE(Eventually([&] { return warnings().size() == 2; }, 20s)) << log();
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"config.yaml,notes", "config.yml"})) << log();
}

// The API server goes away and comes back while the node changes: a service taint added
// meanwhile stays (the daemon's cached copy is out of date until its watch is back), and
// label drift made meanwhile is corrected once it is.
TEST_F(NodesEndToEndTest, ServerComingBackNeitherDropsServiceTaintsNorKeepsDrift) {
  TcpProxy proxy("127.0.0.1", serverPort());

  createNode(gpu_, {{"tier", "batch"}}, json::array());
  putConfigMap("norvane-labels", labelsDocument("batch"));
  putConfigMap("norvane-taints", taintsDocument());
  startDaemon({.kubeconfig = kubeconfigThrough(proxy)});
  ASSERT_TRUE(Eventually(
      [&] {
        json gpu = getNode(gpu_);
        return gpu["metadata"]["labels"].value("tier", "") == "batch" &&
               taintTexts(gpu["spec"].value("taints", json::array())).size() >= 2;
      },
      30s))
      << log();

  proxy.Cut();
  json taints = getNode(gpu_)["spec"].value("taints", json::array());
  taints.push_back({{"key", "node.kubernetes.io/unreachable"}, {"effect", "NoExecute"}});
  ASSERT_TRUE(api_->Patch("/api/v1/nodes/" + gpu_, kube::PatchType::kMerge,
                          json({{"metadata", {{"labels", {{"tier", "drifted"}}}}},
                                {"spec", {{"taints", taints}}}})
                              .dump())
                  .ok());
  std::this_thread::sleep_for(10s);  // a restart's length: the daemon's retries back off
  proxy.Resume();
  const auto resumed = std::chrono::steady_clock::now();

  auto hasUnreachable = [&] {
    for (const std::string& t : taintTexts(getNode(gpu_)["spec"].value("taints", json::array()))) {
      if (t == "node.kubernetes.io/unreachable=:NoExecute") return true;
    }
    return false;
  };
  bool kept = true;
  const bool corrected = Eventually(
      [&] {
        kept = kept && hasUnreachable();
        return getNode(gpu_)["metadata"]["labels"].value("tier", "") == "batch";
      },
      60s);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed);
  std::cout << "label drift corrected " << seconds.count() << " s after the server came back\n";
  EXPECT_TRUE(corrected) << log();
  // Several resyncs more (period 2 s) with the copy the watch brought.
  for (int i = 0; i < 25 && kept; ++i) {
    kept = hasUnreachable();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(kept) << getNode(gpu_).dump() << "\n" << log();
}

// A hung API server (connections held, nothing answered): each request runs out after
// kubernetes.request_timeout and is logged as an error, and the daemon goes on afterwards.
TEST_F(NodesEndToEndTest, RequestsToAHungServerRunOutAndAreLogged) {
  TcpProxy proxy("127.0.0.1", serverPort());

  createNode(gpu_, {{"tier", "batch"}}, json::array());
  putConfigMap("norvane-labels", labelsDocument("batch"));
  putConfigMap("norvane-taints", taintsDocument());
  startDaemon({.kubeconfig = kubeconfigThrough(proxy), .kubernetes = "  request_timeout: 2"});
  ASSERT_TRUE(Eventually(
      [&] { return taintTexts(getNode(gpu_)["spec"].value("taints", json::array())).size() >= 2; },
      30s))
      << log();

  proxy.Freeze();
  const bool logged = Eventually(
      [&] { return log().find("Operation timed out after 2") != std::string::npos; }, 20s);
  proxy.Resume();
  EXPECT_TRUE(logged) << log();

  ASSERT_TRUE(api_->Patch("/api/v1/nodes/" + gpu_, kube::PatchType::kMerge,
                          R"({"metadata":{"labels":{"tier":"drifted"}}})")
                  .ok());
  EXPECT_TRUE(Eventually(
      [&] { return getNode(gpu_)["metadata"]["labels"].value("tier", "") == "batch"; }, 40s))
      << log();
}

}  // namespace
}  // namespace norvane::testing
