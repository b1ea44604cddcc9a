#include "nodes/taints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

namespace norvane::nodes {
namespace {

using ::testing::MatchesRegex;

TEST(ConvertTaintEffect, ExactNamesOnly) {
  struct Case {
    std::string input;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"NoSchedule", true},   {"PreferNoSchedule", true},
      {"NoExecute", true},    {"noschedule", false},
      {"NOEXECUTE", false},   {"NoSchedule ", false},
      {" NoExecute", false},  {"", false},
      {"NoExecute\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.input + "'");
    Result<std::string> got = convertTaintEffect(c.input);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.input);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "unexpected taint effect: " + c.input);
    }
  }
}

std::time_t ParseTimeAdded(const std::string& text) {
  std::tm utc{};
  EXPECT_NE(strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc), nullptr) << text;
  return timegm(&utc);
}

TEST(PrepareTaints, KeepsOrderAndNumberWithOneTimeAdded) {
  const std::vector<Taint> desired = {{"b", "1", "NoExecute"},
                                      {"a", "", "NoSchedule"},
                                      {"b", "1", "NoExecute"},
                                      {"c", "x", "PreferNoSchedule"}};
  const std::time_t before = std::time(nullptr);
  Result<std::vector<kube::NodeTaint>> got = PrepareTaints(desired);
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), desired.size());
  for (std::size_t i = 0; i < desired.size(); ++i) {
    SCOPED_TRACE(i);
    const kube::NodeTaint& t = (*got)[i];
    EXPECT_EQ(t.Key, desired[i].Key);
    EXPECT_EQ(t.Value, desired[i].Value);
    EXPECT_EQ(t.Effect, desired[i].Effect);
    EXPECT_EQ(t.TimeAdded, (*got)[0].TimeAdded);
  }
  const std::string& time_added = (*got)[0].TimeAdded;
  EXPECT_THAT(time_added, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  const std::time_t instant = ParseTimeAdded(time_added);
  EXPECT_GE(instant, before);
  EXPECT_LE(instant, after);
}

TEST(PrepareTaints, BadEffectGivesOnlyTheError) {
  Result<std::vector<kube::NodeTaint>> got =
      PrepareTaints({{"a", "", "NoSchedule"}, {"b", "", "Noschedule"}, {"c", "", "NoExecute"}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "unexpected taint effect: Noschedule");
}

TEST(PrepareTaints, EmptyInputGivesEmptyList) {
  Result<std::vector<kube::NodeTaint>> got = PrepareTaints({});
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST(CalculateTaintsDiff, ServiceTaintKeys) {
  struct Case {
    std::string name;
    std::vector<std::string> configured;
    std::vector<Taint> current;
    std::vector<Taint> desired;
    std::vector<Taint> want;
  };
  const Taint gpu{"dedicated", "gpu", "NoSchedule"};
  const Taint controlPlane{"node-role.kubernetes.io/control-plane", "", "NoSchedule"};
  const std::vector<Taint> managed = {
      {"node.kubernetes.io/pid-pressure", "", "NoSchedule"},
      {"node.cloudprovider.kubernetes.io/shutdown", "", "NoSchedule"},
      {"ToBeDeletedByClusterAutoscaler", "1765772628", "NoSchedule"},
      {"DeletionCandidateOfClusterAutoscaler", "1765772600", "PreferNoSchedule"},
  };
  std::vector<Taint> managedAndStray = managed;
  managedAndStray.insert(managedAndStray.begin() + 2, gpu);
  std::vector<Taint> managedThenGpu = managed;
  managedThenGpu.push_back(gpu);
  const std::vector<Case> cases = {
      {"taints that Kubernetes and the autoscaler manage stay", {}, managedAndStray, {}, managed},
      {"and are never taken from the desired state", {}, {}, managed, {}},
      {"the wanted ones follow them", {}, managedAndStray, {gpu}, managedThenGpu},
      {"a key that is not configured is not protected", {}, {controlPlane, gpu}, {}, {}},
      {"a configured key stays",
       {controlPlane.Key},
       {gpu, controlPlane},
       {gpu},
       {controlPlane, gpu}},
      {"a configured key is not taken from the desired state",
       {controlPlane.Key},
       {},
       {controlPlane, gpu},
       {gpu}},
      {"configured keys add to the built-in ones", {"example.com/x"}, managed, {}, managed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calculateTaintsDiff(c.current, c.desired, ServiceTaintKeys(c.configured)), c.want);
  }
}

}  // namespace
}  // namespace norvane::nodes
