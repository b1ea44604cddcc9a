/*
 * Checks how a node's plan is rendered and which of its writes are reported as refused. The output
 * tests fill a NodePlan by hand with control characters, then compare the whole table or parse the
 * JSON back. The refusal tests start from YAML: W1 decodes a labels and a taints document, and
 * PlanNode compares them with a small node. In both fixtures the plan points at group names that
 * the fixture holds, so the fixture has to outlive the plan.
 */
#include "app/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/documents.h"

namespace norvane::app {
namespace {

// Names and values as the store may hold them: with what a terminal would act on.
class PlanOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plan_.node = "worker-0";
    // Both pointers name the same group, which the table then shows once.
    plan_.labels_group = &group_;
    plan_.taints_group = &group_;
    plan_.add = {{"tier", "a\x1b[2Jb"}};
    plan_.change = {{"zone", {"old", "new\x7f"}}};
    plan_.remove = {"gone\xc2\x9b"};
    plan_.taints_after = {{"dedicated", "g\a", "NoSchedule"}};
  }

  const std::string group_ = "gpu\x1b]0;owned\a";
  NodePlan plan_;
};

// Column widths count the escaped text: the group name grows to 19 characters, so GROUP is padded
// to 21 to leave two spaces. The two bytes after "gone", one control character in UTF-8, are
// escaped one by one.
TEST_F(PlanOutputTest, TableEscapesControlCharacters) {
  EXPECT_EQ(PlanText({plan_}, 0),
            "NODE      GROUP                LABELS                                            "
            "TAINTS\n"
            "worker-0  gpu\\x1b]0;owned\\x07  +tier=a\\x1b[2Jb ~zone=old->new\\x7f "
            "-gone\\xc2\\x9b  [] -> dedicated=g\\x07:NoSchedule\n"
            "1 node(s) to change, 0 unchanged\n");
}

TEST_F(PlanOutputTest, JsonIsAsciiAndReadsBackTheSameValues) {
  const std::string text = PlanJson({plan_}, 0);
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) {
    // As unsigned, byte 0xc2 is 194 and fails the upper bound; newline is the one control
    // character let through.
    const auto u = static_cast<unsigned char>(c);
    return c == '\n' || (u >= 0x20 && u < 0x7f);
  })) << text;
  const nlohmann::json node = nlohmann::json::parse(text)["nodes"][0];
  EXPECT_EQ(node["labelsGroup"], group_);
  EXPECT_EQ(node["labels"]["add"]["tier"], "a\x1b[2Jb");
  EXPECT_EQ(node["labels"]["change"]["zone"]["to"], "new\x7f");
  EXPECT_EQ(node["labels"]["remove"][0], "gone\xc2\x9b");
  EXPECT_EQ(node["taints"]["after"][0]["value"], "g\a");
}

const char kNameRule[] =
    "the name must be at most 63 characters of letters, digits, '-', '_' and '.', starting and "
    "ending with a letter or digit";
const char kValueRule[] =
    "must be empty or letters, digits, '-', '_' and '.', starting and ending with a letter or "
    "digit";

// Node "w1", carrying tier=cpu and the service taint kept:NoSchedule, and the desired state
// of one group "g" that names it.
class W1 {
 public:
  W1(const std::string& labels, const std::string& taints) {
    node_.Metadata.Name = "w1";
    node_.Metadata.Labels = kube::StringMap{{"tier", "cpu"}};
    node_.Taints = kube::TaintList{{.Key = "kept", .Effect = "NoSchedule"}};
    Result<LabelsState> labels_state =
        DecodeLabelsState("g:\n  labels: {" + labels + "}\n  nodes: {w1: }\n");
    Result<TaintsState> taints_state =
        DecodeTaintsState("g:\n  taints: [" + taints + "]\n  nodes: {w1: }\n");
    // ASSERT_TRUE can't be used in a constructor, because it returns from the function. After a
    // failure here the state stays empty and the test runs on.
    EXPECT_TRUE(labels_state.ok() && taints_state.ok()) << labels << " / " << taints;
    if (labels_state.ok()) labels_ = *labels_state;
    if (taints_state.ok()) taints_ = *taints_state;
  }

  // With "kept" passed as a service key, the node's own taint stays in the new list although the
  // document doesn't name it.
  NodePlan Plan() const {
    return PlanNode(node_, labels_, taints_, nodes::ServiceTaintKeys({"kept"}));
  }

 private:
  kube::Node node_;
  LabelsState labels_;
  TaintsState taints_;
};

// What `check` refuses in a document, `plan` refuses in the write made from it.
TEST(PlanTest, FindsWritesTheApiServerWouldRefuse) {
  struct Case {
    std::string name;
    std::string labels;  // of group "g"
    std::string taints;
    std::vector<std::string> labels_refused;
    std::vector<std::string> taints_refused;
  };
  // Good and bad entries may be mixed: of "-bad: x, tier: gpu" just the key "-bad" is reported. A
  // taint without a key still has its value checked, which gives two messages in that order.
  const std::vector<Case> cases = {
      {"accepted", "tier: gpu, new: x", "{key: d, value: gpu, effect: NoSchedule}", {}, {}},
      {"label key",
       "-bad: x, tier: gpu",
       "",
       {std::string("label key \"-bad\": ") + kNameRule},
       {}},
      {"changed label value",
       "tier: 'no spaces'",
       "",
       {std::string("label \"tier\" value \"no spaces\": ") + kValueRule},
       {}},
      // The server checks what the node keeps, never what is taken away.
      {"removed label with a bad key", "'-gone': _null", "", {}, {}},
      {"taint effect",
       "",
       "{key: d, effect: NoSchedul}",
       {},
       {"taint \"d\": unexpected taint effect \"NoSchedul\": use NoSchedule, PreferNoSchedule or "
        "NoExecute"}},
      {"taint without key and value",
       "",
       "{value: 'a b', effect: NoExecute}",
       {},
       {"a taint needs a key", std::string("taint \"\" value \"a b\": ") + kValueRule}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const W1 w1(c.labels, c.taints);
    const NodePlan plan = w1.Plan();
    EXPECT_EQ(plan.labels_refused, c.labels_refused);
    EXPECT_EQ(plan.taints_refused, c.taints_refused);
  }
}

// In "!+-bad=x" the "!" marks the refusal, "+" the addition, and "-bad" is the key. The taints
// cell has no mark, and the node still counts as one to change.
TEST(PlanTest, TableAndDocumentMarkARefusedWrite) {
  const W1 w1("-bad: x", "{key: d, effect: NoSchedule}");
  const NodePlan plan = w1.Plan();
  const std::string why = std::string("label key \"-bad\": ") + kNameRule;
  EXPECT_EQ(PlanText({plan}, 0),
            "NODE  GROUP  LABELS    TAINTS\n"
            "w1    g      !+-bad=x  kept:NoSchedule -> kept:NoSchedule,d:NoSchedule\n"
            "! w1: the API server would refuse the labels: " +
                why +
                "\n"
                "1 node(s) to change, 0 unchanged\n");
  const nlohmann::json node = nlohmann::json::parse(PlanJson({plan}, 0))["nodes"][0];
  EXPECT_EQ(node["labels"]["refused"], nlohmann::json::array({why}));
  // An accepted write keeps its "refused" entry, as an empty array.
  EXPECT_EQ(node["taints"]["refused"], nlohmann::json::array());
}

}  // namespace
}  // namespace norvane::app
