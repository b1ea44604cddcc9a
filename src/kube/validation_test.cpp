/*
 * Runs the validation functions over tables of accepted and refused texts, then compares a few
 * reasons word for word. The table test looks only at whether a reason came back, so rewording a
 * message affects just the second test.
 */
#include "kube/validation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::kube {
namespace {

using Check = std::optional<std::string> (*)(std::string_view);

// Each rule with texts it accepts and texts it refuses.
struct Rule {
  const char* name;
  // The checks share one signature, so a plain function pointer lets a single loop run them all.
  Check check;
  std::vector<std::string> accepted;
  std::vector<std::string> refused;
};

TEST(ValidationTest, AcceptsWhatTheAPIServerAccepts) {
  // Limits are tested from both sides: 253 and 254 characters for a subdomain, 63 and 64 for a
  // name or value. The 64-character name after "example.com/" shows that a prefix does not lift
  // the limit on the name.
  const std::vector<Rule> rules = {
      {"DNS subdomain",
       &CheckDNSSubdomain,
       {"worker-0", "a.b-c.d", "0", std::string(253, 'a')},
       {std::string(254, 'a'), "", "Worker", "-a", "a-", "a..b", "a.", "a_b"}},
      {"qualified name",
       &CheckQualifiedName,
       {"tier", "My_Name.1", "example.com/tier", "node-role.kubernetes.io/master",
        std::string(63, 'a')},
       {std::string(64, 'a'), "", "/tier", "example.com/", "a/b/c", "Example.com/tier", "-tier",
        "tier.", "ti er", "example.com/" + std::string(64, 'a')}},
      {"label value",
       &CheckLabelValue,
       {"", "batch", "A-1_b.c", std::string(63, 'x')},
       {std::string(64, 'x'), "_null", "a b", "a/b", "x-"}},
      {"taint effect",
       &CheckTaintEffect,
       {"NoSchedule", "PreferNoSchedule", "NoExecute"},
       {"", "noschedule", "NoSchedule "}},
  };
  for (const Rule& rule : rules) {
    for (const std::string& text : rule.accepted) {
      EXPECT_EQ(rule.check(text), std::nullopt) << rule.name << ": \"" << text << "\"";
    }
    for (const std::string& text : rule.refused) {
      EXPECT_NE(rule.check(text), std::nullopt) << rule.name << ": \"" << text << "\"";
    }
  }
}

TEST(ValidationTest, SaysWhy) {
  EXPECT_EQ(CheckQualifiedName("a/b/c"), "must hold at most one '/'");
  EXPECT_EQ(CheckLabelValue(std::string(64, 'x')), "must be at most 63 characters, not 64");
  // The reason is joined from two functions: CheckQualifiedName names the part, CheckDNSSubdomain
  // says what is wrong with it, here the capital "E".
  EXPECT_EQ(CheckQualifiedName("Example.com/x"),
            "the prefix before '/' must be lower-case letters, digits, '-' and '.', each part "
            "between dots starting and ending with a letter or digit");
}

}  // namespace
}  // namespace norvane::kube
