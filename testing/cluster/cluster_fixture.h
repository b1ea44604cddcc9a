#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kube/rest_client.h"

namespace norvane::testing {

// A test against the real API server of NORVANE_TEST_KUBECONFIG, skipped without one. It
// holds a client of the server and a suffix for its own objects' names, deletes the objects
// it created, and puts the daemon's node-group ConfigMaps (kube-system/norvane-labels and
// norvane-taints) back as it found them unless told they stay untouched.
class ClusterFixture : public ::testing::Test {
 protected:
  enum class DesiredState { kPutBack, kUntouched };
  explicit ClusterFixture(DesiredState desired_state = DesiredState::kPutBack)
      : desired_state_(desired_state) {}

  // Subclasses call these first and last; after SetUp, a null api_ means skipped or failed.
  void SetUp() override;
  void TearDown() override;

  // A node name no other test uses.
  std::string UniqueNodeName();
  // Creates the object with POST to `collection`; TearDown deletes it.
  void Create(const std::string& collection, const nlohmann::json& object);
  // The object at `path`; null, and a failure of the test, when it cannot be read.
  nlohmann::json GetJSON(const std::string& path);

  // Replaces kube-system/<name> (norvane-labels or norvane-taints) by a new ConfigMap whose
  // "config" is `document`; TearDown puts the one found before back.
  void ReplaceDesiredState(const std::string& name, const std::string& document);

  std::string kubeconfig_;
  std::shared_ptr<kube::RestClient> api_;
  std::string suffix_;  // the process and a random number

 private:
  const DesiredState desired_state_;
  std::map<std::string, std::optional<nlohmann::json>> saved_;
  std::vector<std::string> created_;  // paths, in the order created
  int nodes_named_ = 0;
};

}  // namespace norvane::testing
