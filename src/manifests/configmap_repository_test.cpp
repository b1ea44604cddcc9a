/*
 * Checks the ConfigMap store's reads against the API server that the fixture connects to. Each
 * test puts its documents in place with PutConfigMap, reads them through repository_, and looks at
 * the decoded state or error and at the reports gathered in missing_. The ConfigMap names are
 * fixed, so SetUp and TearDown both remove them, and tests sharing a cluster must not run at the
 * same time.
 */
#include "manifests/configmap_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster/cluster_fixture.h"

namespace norvane::manifests {
namespace {

using ::testing::StartsWith;

constexpr char kConfigMaps[] = "/api/v1/namespaces/kube-system/configmaps";

// Reads the two fixed ConfigMaps of kube-system, so it owns them for the length of a test.
class ConfigMapRepositoryTest : public ::norvane::testing::ClusterFixture {
 protected:
  void SetUp() override {
    ClusterFixture::SetUp();
    // repository_ stays null in these cases; GoogleTest then leaves out the test body but still
    // calls TearDown.
    if (IsSkipped() || HasFatalFailure()) return;
    // Leftovers of an earlier run would break the test that expects both ConfigMaps to be missing.
    RemoveConfigMaps();
    repository_ = std::make_unique<ConfigMapRepository>(
        api_, nodes::ServiceTaintKeys(), RealEnv(),
        [this](const MissingDocument& missing) { missing_.push_back(missing); });
  }
  void TearDown() override {
    // api_ can be null when SetUp did not get far enough. The removal needs the client, so it
    // comes before the base TearDown.
    if (api_) RemoveConfigMaps();
    ClusterFixture::TearDown();
  }

  void RemoveConfigMaps() {
    for (const char* name : {"norvane-labels", "norvane-taints"}) {
      (void)api_->Delete(std::string(kConfigMaps) + "/" + name);
    }
  }

  // Creates the ConfigMap; a null `data` leaves the member out.
  void PutConfigMap(const std::string& name, const nlohmann::json& data) {
    (void)api_->Delete(std::string(kConfigMaps) + "/" + name);
    nlohmann::json object = {{"apiVersion", "v1"},
                             {"kind", "ConfigMap"},
                             {"metadata", {{"name", name}, {"namespace", "kube-system"}}}};
    if (!data.is_null()) object["data"] = data;
    // A POST creates and does not replace, so it would be refused as a conflict if the old object
    // had not been deleted first.
    Result<std::string> created = api_->Post(kConfigMaps, object.dump());
    ASSERT_TRUE(created.ok()) << created.error().message();
  }

  std::unique_ptr<ConfigMapRepository> repository_;
  std::vector<MissingDocument> missing_;  // every report of a ConfigMap without "config"
};

// Builds the decoded form of a node list, where each name maps to true; a repeated name is kept
// once.
std::map<std::string, bool> Members(std::initializer_list<std::string> names) {
  std::map<std::string, bool> nodes;
  for (const auto& name : names) nodes.emplace(name, true);
  return nodes;
}

TEST_F(ConfigMapRepositoryTest, MissingConfigMapsAreErrors) {
  Result<LabelsState> labels = repository_->GetLabels();
  ASSERT_FALSE(labels.ok());
  EXPECT_THAT(labels.error().message(), StartsWith("failed to get labels configMap: "));
  // The prefix comes from the fetch step and not the decode step, and the status of the server's
  // answer must pass through it.
  EXPECT_EQ(labels.error().http_status(), 404);

  Result<TaintsState> taints = repository_->GetTaints();
  ASSERT_FALSE(taints.ok());
  EXPECT_THAT(taints.error().message(), StartsWith("failed to get taints configMap: "));
  EXPECT_EQ(taints.error().http_status(), 404);
}

TEST_F(ConfigMapRepositoryTest, GetTaintsReadsTheConfigDocument) {
  struct Case {
    std::string name;
    nlohmann::json data;
    TaintsState want;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"worked example",
       {{"config",
         "gpu-pool:\n  taints:\n    - key: dedicated\n      value: gpu\n      effect: NoSchedule\n"
         "    - key: maintenance\n      value:\n      effect: NoExecute\n"
         "  nodes:\n    worker-gpu-0:\n    worker-gpu-1:\n"},
        {"other", "ignored"}},
       {{"gpu-pool",
         {{{"dedicated", "gpu", "NoSchedule"}, {"maintenance", "", "NoExecute"}},
          Members({"worker-gpu-0", "worker-gpu-1"})}}},
       ""},
      {"data without config", {{"other", "x"}}, {}, ""},
      {"no data at all", nullptr, {}, ""},
      {"empty config", {{"config", ""}}, {}, ""},
      {"nodes as a sequence",
       {{"config", "gpu-pool:\n  nodes:\n    - worker-gpu-0\n"}},
       {},
       "cannot unmarshal configMap to taintsMap struct: yaml-cpp: error at line 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one repository_, whose LastDecoded lives on between them, so they also show
    // that a changed document is not answered with an earlier state.
    PutConfigMap("norvane-taints", c.data);
    missing_.clear();
    Result<TaintsState> got = repository_->GetTaints();
    // A null `data` counts as having no "config". The two cases without the key expect one report
    // each; an empty or undecodable "config" expects none.
    const bool has_config = c.data.is_object() && c.data.contains("config");
    EXPECT_EQ(missing_.size(), has_config ? 0u : 1u);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().message(), StartsWith(c.error_prefix));
    }
  }
}

TEST_F(ConfigMapRepositoryTest, GetLabelsReadsTheConfigDocument) {
  PutConfigMap("norvane-labels", {{"config",
                                   "gpu-pool:\n  labels:\n    accelerator: nvidia\n"
                                   "  nodes:\n    worker-gpu-0:\n"
                                   "web-pool:\n  labels:\n    tier: web\n"}});
  Result<LabelsState> got = repository_->GetLabels();
  ASSERT_TRUE(got.ok()) << got.error().message();
  // web-pool has no "nodes" member and is still a group, with no members.
  EXPECT_EQ(*got,
            (LabelsState{{"gpu-pool", {{{"accelerator", "nvidia"}}, Members({"worker-gpu-0"})}},
                         {"web-pool", {{{"tier", "web"}}, {}}}}));

  // A good state was read just before, so this shows that a bad document gives an error and not
  // the last good state.
  PutConfigMap("norvane-labels", {{"config", "gpu-pool:\n  labels: [a]\n"}});
  got = repository_->GetLabels();
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(
      got.error().message(),
      StartsWith("cannot unmarshal configMap to labelsMap struct: yaml-cpp: error at line 2"));
}

// A ConfigMap without "config" is an empty state, reported with the keys it has and its
// version on every read, so that the caller can tell a change from a repeat.
TEST_F(ConfigMapRepositoryTest, MissingConfigKeyIsReported) {
  // The key must match exactly: "config.yaml" is listed in the report but its text is not decoded.
  PutConfigMap("norvane-taints", {{"config.yaml", "g:\n  nodes: {n1: }\n"}, {"notes", "x"}});
  for (int read = 0; read < 2; ++read) {
    Result<TaintsState> got = repository_->GetTaints();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(got->empty());
  }
  PutConfigMap("norvane-labels", nullptr);
  ASSERT_TRUE(repository_->GetLabels().ok());

  // Two reads of the taints and one of the labels give 3 reports, so a repeated read of an
  // unchanged ConfigMap is reported again.
  ASSERT_EQ(missing_.size(), 3u);
  EXPECT_EQ(missing_[0].ConfigMap, "kube-system/norvane-taints");
  EXPECT_EQ(missing_[0].Keys, (std::vector<std::string>{"config.yaml", "notes"}));
  EXPECT_FALSE(missing_[0].ResourceVersion.empty());
  EXPECT_EQ(missing_[1].ResourceVersion, missing_[0].ResourceVersion);
  EXPECT_EQ(missing_[2].ConfigMap, "kube-system/norvane-labels");
  EXPECT_TRUE(missing_[2].Keys.empty());

  // Creating the ConfigMap again gives it another resourceVersion, the sign by which a caller can
  // tell this fourth report from a repeat.
  PutConfigMap("norvane-taints", {{"config.yaml", "g:\n  nodes: {n2: }\n"}});
  ASSERT_TRUE(repository_->GetTaints().ok());
  ASSERT_EQ(missing_.size(), 4u);
  EXPECT_NE(missing_[3].ResourceVersion, missing_[0].ResourceVersion);
}

}  // namespace
}  // namespace norvane::manifests
