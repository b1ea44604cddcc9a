#include "manifests/node_apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace norvane::manifests {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SaveArg;

class MockClient : public kube::Client {
 public:
  MOCK_METHOD(Result<std::string>, Get, (std::string_view path), (override));
  MOCK_METHOD(Result<std::string>, Patch,
              (std::string_view path, kube::PatchType type, std::string_view body), (override));
  MOCK_METHOD(Result<std::string>, Put, (std::string_view path, std::string_view body), (override));
  MOCK_METHOD(Status, Watch,
              (std::string_view path, const std::function<void(std::string_view)>& on_line,
               const StopSignal& stop),
              (override));
};

const ReplaceTaintsContexts kContexts = {.get = "get", .prepare = "", .update = "update"};

// What ReplaceNodeTaints PUTs for a node read as `node_json`.
std::string UpdateBody(const std::string& node_json, const std::vector<Taint>& taints) {
  MockClient client;
  std::string body;
  EXPECT_CALL(client, Get(std::string_view("/api/v1/nodes/n1"))).WillOnce(Return(node_json));
  EXPECT_CALL(client, Put(std::string_view("/api/v1/nodes/n1"), _))
      .WillOnce(DoAll(SaveArg<1>(&body), Return(std::string("{}"))));
  Status replaced = ReplaceNodeTaints(client, "n1", taints, kContexts);
  EXPECT_TRUE(replaced.ok()) << replaced.error().message();
  return body;
}

TEST(ReplaceNodeTaints, KeepsTheObjectAsReadInItsOrder) {
  const std::string body = UpdateBody(
      R"({"kind":"Node","metadata":{"name":"n1","resourceVersion":"7","z":1,"a":2},)"
      R"("spec":{"providerID":"p","taints":[{"key":"old","effect":"NoSchedule"}],"b":[1.5,1e3]},)"
      R"("status":{"big":18446744073709551615}})",
      {{"k", "", "NoExecute"}});
  const auto sent = nlohmann::ordered_json::parse(body);
  const std::string time_added = sent["spec"]["taints"][0]["timeAdded"];
  EXPECT_EQ(body,
            R"({"kind":"Node","metadata":{"name":"n1","resourceVersion":"7","z":1,"a":2},)"
            R"("spec":{"providerID":"p","taints":[{"key":"k","effect":"NoExecute","timeAdded":")" +
                time_added + R"("}],"b":[1.5,1000.0]},"status":{"big":18446744073709551615}})");
}

TEST(ReplaceNodeTaints, NodeWithoutSpecAndTextThatIsNotUTF8) {
  const std::string body =
      UpdateBody(R"({"metadata":{"name":"n1"}})", {{"k", "\xff", "NoSchedule"}});
  const auto sent = nlohmann::json::parse(body);
  EXPECT_EQ(sent["spec"]["taints"][0]["value"], "\xEF\xBF\xBD");
}

TEST(ReplaceNodeTaints, UnreadableNodeFailsBeforeAnyUpdate) {
  MockClient client;
  EXPECT_CALL(client, Get(_)).WillOnce(Return(std::string("[1,2]")));
  EXPECT_CALL(client, Put(_, _)).Times(0);
  Status replaced = ReplaceNodeTaints(client, "n1", {}, kContexts);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().message(), "get: node is not a JSON object");
}

}  // namespace
}  // namespace norvane::manifests
