/*
 * Checks the taint functions purely in memory: which effect names are accepted, how a list is
 * converted, and how current and desired taints are merged. Times are passed in as fixed instants,
 * so no result depends on the clock. The merge is covered by two tables, the first with the
 * built-in service keys alone, the second with configured keys as well.
 */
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
  // The rejected inputs differ from a real name by case, by a space before or after it, or by a
  // trailing newline, so any trimming or case folding in the conversion would fail here. The empty
  // string must be an error too, not a default effect.
  const std::vector<Case> cases = {
      {"NoSchedule", true},   {"PreferNoSchedule", true},
      {"NoExecute", true},    {"noschedule", false},
      {"NOEXECUTE", false},   {"NoSchedule ", false},
      {" NoExecute", false},  {"", false},
      {"NoExecute\n", false},
  };
  for (const auto& c : cases) {
    // The quotes make a leading or trailing blank visible in a failure message.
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

// Reads the text back as UTC. timegm is needed here, since mktime would apply the local time zone
// and shift the result on machines that don't run in UTC. A text that doesn't parse fails the test
// without ending it.
std::time_t ParseTimeAdded(const std::string& text) {
  std::tm utc{};
  EXPECT_NE(strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc), nullptr) << text;
  return timegm(&utc);
}

TEST(PrepareTaints, KeepsOrderAndNumberWithOneTimeAdded) {
  // The entry for b stands here twice on purpose: the conversion must keep both, because merging
  // duplicates is the work of calculateTaintsDiff alone. The keys are also out of alphabetical
  // order, so a sorted result would be noticed.
  const std::vector<Taint> desired = {{"b", "1", "NoExecute"},
                                      {"a", "", "NoSchedule"},
                                      {"b", "1", "NoExecute"},
                                      {"c", "x", "PreferNoSchedule"}};
  // An instant with a fraction of a second: the text keeps whole seconds.
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 15) +
                   std::chrono::hours(4) + std::chrono::minutes(23) +
                   std::chrono::milliseconds(48'250);
  // Since the instant is fixed, the lower and upper bound are the same second, and the two
  // comparisons near the end together demand equality.
  const std::time_t before = std::chrono::system_clock::to_time_t(now);
  Result<std::vector<kube::NodeTaint>> got = PrepareTaints(desired, now);
  const std::time_t after = before;
  ASSERT_TRUE(got.ok()) << got.error().message();
  // This has to stop the test on a mismatch, because the loop and the lines after it index the
  // result by the positions of the input.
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
  EXPECT_EQ(time_added, "2026-12-15T04:23:48Z");
}

// The bad effect, with a small s, stands between two good ones: the taint already converted must
// not come back as a partial list, and the message must name the bad effect. The time plays no
// part, so the epoch will do.
TEST(PrepareTaints, BadEffectGivesOnlyTheError) {
  Result<std::vector<kube::NodeTaint>> got =
      PrepareTaints({{"a", "", "NoSchedule"}, {"b", "", "Noschedule"}, {"c", "", "NoExecute"}},
                    std::chrono::system_clock::time_point());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "unexpected taint effect: Noschedule");
}

TEST(PrepareTaints, EmptyInputGivesEmptyList) {
  Result<std::vector<kube::NodeTaint>> got =
      PrepareTaints({}, std::chrono::system_clock::time_point());
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

// Two taints with built-in service keys and one with an ordinary key, which the merge drops from
// the current list unless it is also desired.
const Taint kNotReady{"node.kubernetes.io/not-ready", "", "NoSchedule"};
const Taint kUnschedulable{"node.kubernetes.io/unschedulable", "", "NoSchedule"};
const Taint kGpu{"dedicated", "gpu", "NoSchedule"};

TEST(CalculateTaintsDiffTest, Cases) {
  struct Case {
    std::string name;
    std::vector<Taint> current;
    std::vector<Taint> desired;
    std::vector<Taint> want;
  };
  // In each row the current list comes first, then the desired list, then the expected result,
  // whose order counts. For example, with k=1, m and k=3 desired, where both k have the effect
  // NoSchedule, the expected list is k=3, m: the last value wins but the first place is kept.
  const std::vector<Case> cases = {
      {"no group keeps only service taints", {kGpu, kUnschedulable}, {}, {kUnschedulable}},
      {"no group and no service taints", {kGpu, {"x", "1", "NoExecute"}}, {}, {}},
      {"service taints first, in the node's order, then wanted in desired order",
       {{"b", "", "NoSchedule"}, kUnschedulable, kNotReady},
       {{"z", "1", "NoExecute"}, {"a", "2", "NoSchedule"}},
       {kUnschedulable, kNotReady, {"z", "1", "NoExecute"}, {"a", "2", "NoSchedule"}}},
      {"desired service key ignored whatever its effect or value",
       {kNotReady},
       {{"node.kubernetes.io/not-ready", "x", "NoExecute"},
        {"node.kubernetes.io/unschedulable", "", "NoSchedule"}},
       {kNotReady}},
      {"service taint keeps its own value",
       {{"node.kubernetes.io/unreachable", "v", "NoExecute"}},
       {},
       {{"node.kubernetes.io/unreachable", "v", "NoExecute"}}},
      {"a current non-service taint survives only through the desired value",
       {{"dedicated", "old", "NoSchedule"}},
       {kGpu},
       {kGpu}},
      {"same key, different effects: both",
       {},
       {{"k", "1", "NoSchedule"}, {"k", "2", "NoExecute"}},
       {{"k", "1", "NoSchedule"}, {"k", "2", "NoExecute"}}},
      {"same key and effect: one, the later value in the earlier place",
       {},
       {{"k", "1", "NoSchedule"}, {"m", "", "NoExecute"}, {"k", "3", "NoSchedule"}},
       {{"k", "3", "NoSchedule"}, {"m", "", "NoExecute"}}},
      {"duplicate service taints on the node merge the same way",
       {{"node.kubernetes.io/unreachable", "1", "NoExecute"},
        kNotReady,
        {"node.kubernetes.io/unreachable", "2", "NoExecute"}},
       {},
       {{"node.kubernetes.io/unreachable", "2", "NoExecute"}, kNotReady}},
  };
  for (const Case& c : cases) {
    // Made without configured keys, so just the built-in ones are protected in these cases.
    const ServiceTaintKeys built_in;
    std::vector<Taint> got = calculateTaintsDiff(c.current, c.desired, built_in);
    EXPECT_EQ(got, c.want) << c.name;
    // An unchanged desired state never changes the list: the result is a fixed point.
    EXPECT_EQ(calculateTaintsDiff(got, c.desired, built_in), got) << c.name;
  }
}

// Covers both directions of the protection: a service taint on the node survives an empty desired
// list, and a desired taint with a service key is ignored. The control-plane key appears with and
// without being configured, which shows that its protection comes from the configuration and not
// from the built-in set.
TEST(CalculateTaintsDiff, ServiceTaintKeys) {
  struct Case {
    std::string name;
    std::vector<std::string> configured;
    std::vector<Taint> current;
    std::vector<Taint> desired;
    std::vector<Taint> want;
  };
  const Taint gpu{"dedicated", "gpu", "NoSchedule"};
  const Taint control_plane{"node-role.kubernetes.io/control-plane", "", "NoSchedule"};
  const std::vector<Taint> managed = {
      {"node.kubernetes.io/pid-pressure", "", "NoSchedule"},
      {"node.cloudprovider.kubernetes.io/shutdown", "", "NoSchedule"},
      {"ToBeDeletedByClusterAutoscaler", "1765772628", "NoSchedule"},
      {"DeletionCandidateOfClusterAutoscaler", "1765772600", "PreferNoSchedule"},
  };
  // Puts the ordinary taint at index 2, between the managed ones, so the expected list proves that
  // it is taken out while the four around it keep their order. If it is also desired, it comes
  // back at the end, at index 4.
  std::vector<Taint> managed_and_stray = managed;
  managed_and_stray.insert(managed_and_stray.begin() + 2, gpu);
  std::vector<Taint> managed_then_gpu = managed;
  managed_then_gpu.push_back(gpu);
  const std::vector<Case> cases = {
      {"taints that Kubernetes and the autoscaler manage stay", {}, managed_and_stray, {}, managed},
      {"and are never taken from the desired state", {}, {}, managed, {}},
      {"the wanted ones follow them", {}, managed_and_stray, {gpu}, managed_then_gpu},
      {"a key that is not configured is not protected", {}, {control_plane, gpu}, {}, {}},
      {"a configured key stays",
       {control_plane.Key},
       {gpu, control_plane},
       {gpu},
       {control_plane, gpu}},
      {"a configured key is not taken from the desired state",
       {control_plane.Key},
       {},
       {control_plane, gpu},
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
