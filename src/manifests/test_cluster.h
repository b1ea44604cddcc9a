#pragma once

// A fixture for tests against the real API server (testing::RealClusterKubeconfig): a client,
// unique object names, and deletion of everything a test created.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kube/kubeconfig.h"
#include "kube/rest_client.h"
#include "support/real_cluster.h"

namespace norvane::manifests::testing {

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::optional<std::string> kubeconfig = norvane::testing::RealClusterKubeconfig();
    if (!kubeconfig) GTEST_SKIP() << norvane::testing::kNoRealCluster;
    Result<kube::RestConfig> config = kube::LoadKubeconfig(*kubeconfig);
    ASSERT_TRUE(config.ok()) << config.error().message();
    Result<std::shared_ptr<kube::RestClient>> client = kube::RestClient::New(*config);
    ASSERT_TRUE(client.ok()) << client.error().message();
    client_ = *client;
  }

  void TearDown() override {
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) (void)client_->Delete(*it);
  }

  // A node name no other test uses.
  std::string UniqueNodeName() {
    static int counter = 0;
    return "norvane-manifests-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  }

  // Creates the object with POST to `collection` and deletes it after the test.
  void Create(const std::string& collection, const nlohmann::json& object) {
    const std::string path = collection + "/" + object["metadata"]["name"].get<std::string>();
    (void)client_->Delete(path);  // left over from an aborted run
    Result<std::string> created = client_->Post(collection, object.dump());
    ASSERT_TRUE(created.ok()) << created.error().message();
    created_.push_back(path);
  }

  nlohmann::json GetJSON(const std::string& path) {
    Result<std::string> text = client_->Get(path);
    EXPECT_TRUE(text.ok()) << text.error().message();
    return text.ok() ? nlohmann::json::parse(*text) : nlohmann::json();
  }

  std::shared_ptr<kube::RestClient> client_;

 private:
  std::vector<std::string> created_;
};

}  // namespace norvane::manifests::testing
