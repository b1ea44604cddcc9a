#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kube/rest_client.h"

namespace norvane::testing {

// A test against the real API server of NORVANE_TEST_KUBECONFIG, skipped without one. It
// holds a client of the server and a suffix for its own objects' names, and puts the
// daemon's node-group ConfigMaps (kube-system/norvane-labels and norvane-taints) back as it
// found them.
class ClusterFixture : public ::testing::Test {
 protected:
  // Subclasses call these first and last; after SetUp, a null api_ means skipped or failed.
  void SetUp() override;
  void TearDown() override;

  // Replaces kube-system/<name> (norvane-labels or norvane-taints) by a new ConfigMap whose
  // "config" is `document`; TearDown puts the one found before back.
  void ReplaceDesiredState(const std::string& name, const std::string& document);

  std::string kubeconfig_;
  std::shared_ptr<kube::RestClient> api_;
  std::string suffix_;  // the process and a random number

 private:
  std::map<std::string, std::optional<nlohmann::json>> saved_;
};

}  // namespace norvane::testing
