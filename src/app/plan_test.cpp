#include "app/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

namespace norvane::app {
namespace {

// Names and values as the store may hold them: with what a terminal would act on.
class PlanOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plan_.node = "worker-0";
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

}  // namespace
}  // namespace norvane::app
