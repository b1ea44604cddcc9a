#include "app/missing_document_warning.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace norvane::app {
namespace {

TEST(MissingDocumentWarning, OncePerVersionOfEachConfigMap) {
  testing::LogCapture log;
  MissingDocumentWarning warning(log.Logger());

  const manifests::MissingDocument taints1{"kube-system/norvane-taints", "11", {"config.yaml"}};
  const manifests::MissingDocument taints2{"kube-system/norvane-taints", "12", {"a", "b"}};
  const manifests::MissingDocument labels{"kube-system/norvane-labels", "11", {}};
  // Reads every few seconds: a repeat says nothing new, a new version does, and so does a
  // version seen before that comes back after another.
  for (const auto* read :
       {&taints1, &taints1, &labels, &taints1, &labels, &taints2, &taints2, &taints1}) {
    warning(*read);
  }

  std::vector<std::pair<std::string, std::string>> warned;
  for (const nlohmann::json& line : log.Lines()) {
    EXPECT_EQ(line["level"], "warn");
    EXPECT_EQ(line["msg"], "configMap has no config key: its desired state is empty");
    warned.emplace_back(line["configmap"], line["keys"]);
  }
  EXPECT_EQ(warned, (std::vector<std::pair<std::string, std::string>>{
                        {"kube-system/norvane-taints", "config.yaml"},
                        {"kube-system/norvane-labels", ""},
                        {"kube-system/norvane-taints", "a,b"},
                        {"kube-system/norvane-taints", "config.yaml"},
                    }));
}

}  // namespace
}  // namespace norvane::app
