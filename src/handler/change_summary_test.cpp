/*
 * Checks the summaries of label patches and taint lists as a reader would get them. The table
 * cases compare whole strings, so the order of the items and of the two parts counts too, and a
 * mismatch prints the case name. The cut of a long list is checked only by its length and its
 * closing word.
 */
#include "handler/change_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::handler {
namespace {

TEST(LabelsChangeSummaryTest, NamesWhatThePatchReallyChanges) {
  struct Case {
    const char* name;
    kube::StringMap current;
    nodes::LabelMap to_set;
    std::string summary;
  };
  const Case cases[] = {
      {"a set and a removal",
       {{"old", "1"}},
       {{"tier", "gpu"}, {"old", "null"}},
       "set tier=gpu; removed old"},
      {"a removal of a label the node lacks is no change", {}, {{"gone", "null"}}, ""},
      {"a changed value", {{"tier", "cpu"}}, {{"tier", "gpu"}}, "set tier=gpu"},
      {"nothing", {{"a", "1"}}, {}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LabelsChangeSummary(c.current, c.to_set), c.summary) << c.name;
}

TEST(LabelsChangeSummaryTest, ALongListIsCut) {
  nodes::LabelMap many;
  // Each item, such as label-100=value, has 15 characters. After 11 of them the text has 189, and
  // a twelfth would make 204 against the limit of 200, so the line ends in "and 89 more" at 201
  // characters.
  for (int i = 0; i < 100; ++i) many["label-" + std::to_string(100 + i)] = "value";
  const std::string summary = LabelsChangeSummary({}, many);
  EXPECT_LT(summary.size(), 260u);
  EXPECT_NE(summary.find(" more"), std::string::npos) << summary;
}

TEST(TaintsChangeSummaryTest, NamesTheTaintsAddedAndRemoved) {
  const Taint gpu{"dedicated", "gpu", "NoSchedule"};
  const Taint drain{"maintenance", "", "NoExecute"};
  // Shares key and effect with gpu, so a changed value shows as one taint added and one removed.
  const Taint cpu{"dedicated", "cpu", "NoSchedule"};
  struct Case {
    const char* name;
    std::vector<Taint> current, next;
    std::string summary;
  };
  const Case cases[] = {
      {"added", {}, {gpu, drain}, "added dedicated=gpu:NoSchedule, maintenance:NoExecute"},
      {"removed", {drain}, {}, "removed maintenance:NoExecute"},
      {"a value changed",
       {cpu},
       {gpu},
       "added dedicated=gpu:NoSchedule; removed dedicated=cpu:NoSchedule"},
      {"only the order", {gpu, drain}, {drain, gpu}, "reordered"},
      {"equal", {gpu}, {gpu}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TaintsChangeSummary(c.current, c.next), c.summary) << c.name;
  }
}

}  // namespace
}  // namespace norvane::handler
