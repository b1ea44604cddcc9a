/*
 * Runs PatchNodeLabels and ReplaceNodeTaints against a mock client and checks the requests they
 * send. For taints, UpdateBody feeds a node's text to the mocked Get and returns the body captured
 * from Put, which the tests compare with the JSON they want. The failure test sets up its own
 * client, because there no Put may follow the read. The label test matches the patch text in the
 * expectation itself.
 */
#include "manifests/node_apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mocks/mock_client.h"

namespace norvane::manifests {
namespace {

using ::testing::_;
using ::testing::DoAll;
using testing::MockClient;
using ::testing::Return;
using ::testing::SaveArg;

const ReplaceTaintsContexts kContexts = {.get = "get", .prepare = "", .update = "update"};
const nodes::ServiceTaintKeys kServiceTaintKeys({"example.com/protected"});
// Fixed, yet no test compares timeAdded with it: one copies the sent time into its expected text,
// the table test masks it as "T".
const std::chrono::system_clock::time_point kNow =
    std::chrono::sys_days(std::chrono::year(2026) / 12 / 15);

// What ReplaceNodeTaints PUTs for a node read as `node_json`.
std::string UpdateBody(const std::string& node_json, const std::vector<Taint>& taints) {
  MockClient client;
  std::string body;
  // WillOnce on both calls also pins the single attempt: a second read or a repeated update fails
  // the test.
  EXPECT_CALL(client, Get(std::string_view("/api/v1/nodes/n1"))).WillOnce(Return(node_json));
  // SaveArg counts from zero, so index 1 is the body, not the path.
  EXPECT_CALL(client, Put(std::string_view("/api/v1/nodes/n1"), _))
      .WillOnce(DoAll(SaveArg<1>(&body), Return(std::string("{}"))));
  Status replaced = ReplaceNodeTaints(client, "n1", taints, kServiceTaintKeys, kNow, kContexts);
  EXPECT_TRUE(replaced.ok()) << replaced.error().message();
  return body;
}

TEST(ReplaceNodeTaints, KeepsTheObjectAsReadInItsOrder) {
  // The members are out of alphabetical order (z before a, taints before b), so a JSON type that
  // sorts keys would be caught. The status number is the largest unsigned 64-bit value, which
  // would lose digits if read as a double.
  const std::string body = UpdateBody(
      R"({"kind":"Node","metadata":{"name":"n1","resourceVersion":"7","z":1,"a":2},)"
      R"("spec":{"providerID":"p","taints":[{"key":"old","effect":"NoSchedule"}],"b":[1.5,1e3]},)"
      R"("status":{"big":18446744073709551615}})",
      {{"k", "", "NoExecute"}});
  const auto sent = nlohmann::ordered_json::parse(body);
  const std::string time_added = sent["spec"]["taints"][0]["timeAdded"];
  // Compared as text, since order is part of the check. Numbers keep their value but not their
  // spelling: 1e3 is parsed as a double and written as 1000.0. The empty taint value leaves no
  // "value" member.
  EXPECT_EQ(body,
            R"({"kind":"Node","metadata":{"name":"n1","resourceVersion":"7","z":1,"a":2},)"
            R"("spec":{"providerID":"p","taints":[{"key":"k","effect":"NoExecute","timeAdded":")" +
                time_added + R"("}],"b":[1.5,1000.0]},"status":{"big":18446744073709551615}})");
}

TEST(ReplaceNodeTaints, NodeWithoutSpecAndTextThatIsNotUTF8) {
  // The byte 0xFF never occurs in valid UTF-8, and dump would throw on it with its default strict
  // handler. With the replace handler it becomes U+FFFD, the three bytes expected below. The
  // missing spec is created on the way.
  const std::string body =
      UpdateBody(R"({"metadata":{"name":"n1"}})", {{"k", "\xff", "NoSchedule"}});
  const auto sent = nlohmann::json::parse(body);
  EXPECT_EQ(sent["spec"]["taints"][0]["value"], "\xEF\xBF\xBD");
}

TEST(ReplaceNodeTaints, UnreadableNodeFailsBeforeAnyUpdate) {
  MockClient client;
  // Valid JSON, so parsing succeeds and the object check is what refuses it; the "get" context
  // covers this failure as well as a failed read.
  EXPECT_CALL(client, Get(_)).WillOnce(Return(std::string("[1,2]")));
  EXPECT_CALL(client, Put(_, _)).Times(0);
  Status replaced = ReplaceNodeTaints(client, "n1", {}, kServiceTaintKeys, kNow, kContexts);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().message(), "get: node is not a JSON object");
}

// The taint list follows the taints handler: the node's service taints (built-in and
// configured keys) exactly as they are, in its order, then the stored taints that are not
// service taints, a later duplicate's value in the earlier one's place.
TEST(ReplaceNodeTaints, KeepsServiceTaintsAsTheyAreThenTheStoredOnes) {
  struct Case {
    std::string name;
    std::string current;  // the node's spec.taints
    std::vector<Taint> stored;
    std::string want;  // the sent spec.taints, the stored ones' timeAdded as "T"
  };
  // In the second case "k" is stored as "1", then as "3" after "m", and comes out once, ahead of
  // "m", with "3". In the last case each entry fails a different check of IsServiceTaint: not an
  // object, no key, a key that is not a string.
  const std::vector<Case> cases = {
      {"service taints kept with their time added, others replaced",
       R"([{"key":"old","value":"v","effect":"NoSchedule"},)"
       R"({"key":"node.kubernetes.io/not-ready","effect":"NoExecute","timeAdded":"2020-01-02T03:04:05Z"},)"
       R"({"key":"node.cloudprovider.kubernetes.io/uninitialized","value":"true","effect":"NoSchedule"},)"
       R"({"key":"example.com/protected","value":"p","effect":"NoSchedule"}])",
       {{"dedicated", "gpu", "NoSchedule"}},
       R"([{"key":"node.kubernetes.io/not-ready","effect":"NoExecute","timeAdded":"2020-01-02T03:04:05Z"},)"
       R"({"key":"node.cloudprovider.kubernetes.io/uninitialized","value":"true","effect":"NoSchedule"},)"
       R"({"key":"example.com/protected","value":"p","effect":"NoSchedule"},)"
       R"({"key":"dedicated","value":"gpu","effect":"NoSchedule","timeAdded":"T"}])"},
      {"stored service taints ignored, duplicates merged",
       R"([{"key":"node.kubernetes.io/unreachable","effect":"NoExecute"}])",
       {{"node.kubernetes.io/unreachable", "x", "NoSchedule"},
        {"example.com/protected", "y", "NoExecute"},
        {"k", "1", "NoSchedule"},
        {"m", "", "NoExecute"},
        {"k", "3", "NoSchedule"}},
       R"([{"key":"node.kubernetes.io/unreachable","effect":"NoExecute"},)"
       R"({"key":"k","value":"3","effect":"NoSchedule","timeAdded":"T"},)"
       R"({"key":"m","effect":"NoExecute","timeAdded":"T"}])"},
      {"nothing stored leaves the service taints",
       R"([{"key":"stray","effect":"NoSchedule"},{"key":"ToBeDeletedByClusterAutoscaler","value":"1","effect":"NoSchedule"}])",
       {},
       R"([{"key":"ToBeDeletedByClusterAutoscaler","value":"1","effect":"NoSchedule"}])"},
      {"taints that are no taint objects are dropped",
       R"([7,{"effect":"NoSchedule"},{"key":1,"effect":"NoSchedule"}])",
       {},
       "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body =
        UpdateBody(R"({"metadata":{"name":"n1"},"spec":{"taints":)" + c.current + "}}", c.stored);
    auto sent = nlohmann::ordered_json::parse(body)["spec"]["taints"];
    for (auto& taint : sent) {
      // The time of the kept service taint is left unmasked, so if it were rewritten it would turn
      // into "T" and the comparison would fail.
      if (taint.contains("timeAdded") && taint["timeAdded"] != "2020-01-02T03:04:05Z") {
        taint["timeAdded"] = "T";
      }
    }
    EXPECT_EQ(sent.dump(), c.want);
  }
}

// The label patch follows the labels handler: "_null" removes, service labels untouched.
TEST(PatchNodeLabels, FollowsTheLabelsHandlersRules) {
  MockClient client;
  // Neither kubernetes.io label given below appears in the patch, so "_null" on a service label is
  // dropped too instead of becoming a removal.
  EXPECT_CALL(client,
              Patch(std::string_view("/api/v1/nodes/n1"), kube::PatchType::kMerge,
                    std::string_view(R"({"metadata":{"labels":{"gone":null,"tier":"web"}}})")))
      .WillOnce(Return(std::string("{}")));
  Status patched = PatchNodeLabels(client, "n1",
                                   {{"tier", "web"},
                                    {"gone", "_null"},
                                    {"kubernetes.io/hostname", "other"},
                                    {"kubernetes.io/os", "_null"}});
  EXPECT_TRUE(patched.ok()) << patched.error().message();
}

}  // namespace
}  // namespace norvane::manifests
