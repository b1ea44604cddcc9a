#include "kube/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::kube {
namespace {

struct Case {
  std::string text;
  bool valid;
};

template <typename Check>
void ExpectAll(Check check, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(!check(c.text).has_value(), c.valid) << "\"" << c.text << "\"";
  }
}

TEST(ValidationTest, DNSSubdomain) {
  ExpectAll(&CheckDNSSubdomain, {{"worker-0", true},
                                 {"a.b-c.d", true},
                                 {"0", true},
                                 {std::string(253, 'a'), true},
                                 {std::string(254, 'a'), false},
                                 {"", false},
                                 {"Worker", false},
                                 {"-a", false},
                                 {"a-", false},
                                 {"a..b", false},
                                 {"a.", false},
                                 {"a_b", false}});
}

TEST(ValidationTest, QualifiedName) {
  ExpectAll(&CheckQualifiedName, {{"tier", true},
                                  {"My_Name.1", true},
                                  {"example.com/tier", true},
                                  {"node-role.kubernetes.io/master", true},
                                  {std::string(63, 'a'), true},
                                  {std::string(64, 'a'), false},
                                  {"", false},
                                  {"/tier", false},
                                  {"example.com/", false},
                                  {"a/b/c", false},
                                  {"Example.com/tier", false},
                                  {"-tier", false},
                                  {"tier.", false},
                                  {"ti er", false},
                                  {"example.com/" + std::string(64, 'a'), false}});
}

TEST(ValidationTest, LabelValue) {
  ExpectAll(&CheckLabelValue, {{"", true},
                               {"batch", true},
                               {"A-1_b.c", true},
                               {std::string(63, 'x'), true},
                               {std::string(64, 'x'), false},
                               {"_null", false},
                               {"a b", false},
                               {"a/b", false},
                               {"x-", false}});
}

TEST(ValidationTest, TaintEffect) {
  ExpectAll(&CheckTaintEffect, {{"NoSchedule", true},
                                {"PreferNoSchedule", true},
                                {"NoExecute", true},
                                {"", false},
                                {"noschedule", false},
                                {"NoSchedule ", false}});
}

}  // namespace
}  // namespace norvane::kube
