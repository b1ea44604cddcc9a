/*
 * Connects a test to the cluster and undoes the test's changes afterwards. SetUp saves the
 * ConfigMaps that may be replaced, the helpers record what they create, and TearDown works from
 * these two records. The client member is set last in SetUp, so a null one tells TearDown that
 * there is nothing to undo.
 */
#include "cluster/cluster_fixture.h"

#include <unistd.h>

#include <random>

#include "kube/kubeconfig.h"
#include "support/real_cluster.h"

namespace norvane::testing {
namespace {

constexpr char kConfigMaps[] = "/api/v1/namespaces/kube-system/configmaps";

}  // namespace

void ClusterFixture::SetUp() {
  std::optional<std::string> kubeconfig = RealClusterKubeconfig();
  if (!kubeconfig) GTEST_SKIP() << kNoRealCluster;
  kubeconfig_ = *kubeconfig;
  auto config = kube::LoadKubeconfig(kubeconfig_);
  ASSERT_TRUE(config.ok()) << config.error().message();
  auto client = kube::RestClient::New(*config, RealEnv());
  ASSERT_TRUE(client.ok()) << client.error().message();
  std::random_device random;
  suffix_ = std::to_string(getpid()) + "-" + std::to_string(random() % 100000);
  for (const char* name : {"norvane-labels", "norvane-taints"}) {
    // Leaves the saved map empty, and TearDown then touches neither ConfigMap.
    if (desired_state_ == DesiredState::kUntouched) break;
    auto found = (*client)->Get(std::string(kConfigMaps) + "/" + name);
    // An entry without a value means that none was found, so TearDown deletes the test's ConfigMap
    // and puts nothing back.
    saved_[name] =
        found.ok() ? std::optional<nlohmann::json>(nlohmann::json::parse(*found)) : std::nullopt;
  }
  api_ = *client;
}

void ClusterFixture::ReplaceDesiredState(const std::string& name, const std::string& document) {
  (void)api_->Delete(std::string(kConfigMaps) + "/" + name);
  // The old ConfigMap is deleted first because a POST of an existing name is refused. The result
  // of that deletion is ignored, as there may be none.
  const nlohmann::json config_map = {{"apiVersion", "v1"},
                                     {"kind", "ConfigMap"},
                                     {"metadata", {{"name", name}, {"namespace", "kube-system"}}},
                                     {"data", {{"config", document}}}};
  auto created = api_->Post(kConfigMaps, config_map.dump());
  ASSERT_TRUE(created.ok()) << created.error().message();
}

std::string ClusterFixture::UniqueNodeName() {
  // The counter is raised first: with the suffix 4711-52 the first name is norvane-test-4711-52-1.
  return "norvane-test-" + suffix_ + "-" + std::to_string(++nodes_named_);
}

void ClusterFixture::Create(const std::string& collection, const nlohmann::json& object) {
  const std::string path = collection + "/" + object["metadata"]["name"].get<std::string>();
  (void)api_->Delete(path);  // left over from an aborted run
  auto created = api_->Post(collection, object.dump());
  ASSERT_TRUE(created.ok()) << created.error().message();
  // Recorded only after a successful POST, so a failed one leaves nothing to delete.
  created_.push_back(path);
}

nlohmann::json ClusterFixture::GetJSON(const std::string& path) {
  auto text = api_->Get(path);
  // An ASSERT can't be used in a function that returns a value, hence the check that goes on and
  // the null result.
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? nlohmann::json::parse(*text) : nlohmann::json();
}

void ClusterFixture::TearDown() {
  if (!api_) return;
  // Deletes in reverse, so that later objects go before those they may depend on.
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) (void)api_->Delete(*it);
  for (const auto& [name, saved] : saved_) {
    const std::string path = std::string(kConfigMaps) + "/" + name;
    (void)api_->Delete(path);
    if (saved) {
      nlohmann::json restored = *saved;
      // The API server refuses to create an object that carries a resourceVersion, and the new
      // object gets a uid of its own.
      restored["metadata"].erase("resourceVersion");
      restored["metadata"].erase("uid");
      (void)api_->Post(kConfigMaps, restored.dump());
    }
  }
}

}  // namespace norvane::testing
