/*
 * Checks the label diff with a table of current labels, desired labels and the exact patch map
 * expected, including removals and service labels.
 */
#include "nodes/labels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::nodes {
namespace {

TEST(CalculateLabelsDiffTest, Cases) {
  struct Case {
    std::string name;
    LabelMap current;
    LabelMap desired;
    // A value of "null" here stands for a removal; an empty map means that there is nothing to
    // patch.
    LabelMap want;
  };
  // "_null" gives a removal whether or not the node has the label. A plain "null" is compared like
  // any other value: it is passed on when the label is absent, but gives no change when the node
  // already holds the text "null".
  const std::vector<Case> cases = {
      {"nothing desired", {{"a", "1"}}, {}, {}},
      {"already equal", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}}, {}},
      {"missing label is set", {}, {{"a", "1"}}, {{"a", "1"}}},
      {"differing value is set", {{"a", "1"}}, {{"a", "2"}}, {{"a", "2"}}},
      {"values compare byte-wise", {{"a", "X"}}, {{"a", "x"}}, {{"a", "x"}}},
      {"_null removes a present label", {{"a", "1"}}, {{"a", "_null"}}, {{"a", "null"}}},
      {"_null removes an absent label too", {}, {{"a", "_null"}}, {{"a", "null"}}},
      {"null removes an absent label", {}, {{"a", "null"}}, {{"a", "null"}}},
      {"null is kept when the node holds null", {{"a", "null"}}, {{"a", "null"}}, {}},
      {"other node labels are not touched", {{"keep", "me"}}, {{"a", "1"}}, {{"a", "1"}}},
      {"service label never set",
       {{"kubernetes.io/os", "linux"}},
       {{"kubernetes.io/os", "windows"}, {"topology.kubernetes.io/zone", "z1"}},
       {}},
      {"service label never removed",
       {{"failure-domain.beta.kubernetes.io/zone", "z"}},
       {{"failure-domain.beta.kubernetes.io/zone", "_null"}},
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(calculateLabelsDiff(c.current, c.desired), c.want) << c.name;
  }
}

}  // namespace
}  // namespace norvane::nodes
