#include "app/leader_only_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mocks/mock_client.h"

namespace norvane::app {
namespace {

using ::testing::Return;
using ::testing::StrictMock;

struct WriteCase {
  std::string name;
  std::function<void(testing::MockClient&)> expect;  // the forwarded call, when open
  std::function<Result<std::string>(kube::Client&)> write;
  std::string refusal;
};

std::vector<WriteCase> WriteCases() {
  return {
      {"patch",
       [](testing::MockClient& m) {
         EXPECT_CALL(m, Patch("/api/v1/nodes/a", kube::PatchType::kMerge, "{}"))
             .WillOnce(Return(Result<std::string>("patched")));
       },
       [](kube::Client& c) { return c.Patch("/api/v1/nodes/a", kube::PatchType::kMerge, "{}"); },
       "PATCH /api/v1/nodes/a: not sent, this host is not the leader"},
      {"put",
       [](testing::MockClient& m) {
         EXPECT_CALL(m, Put("/api/v1/nodes/a", "{}"))
             .WillOnce(Return(Result<std::string>("patched")));
       },
       [](kube::Client& c) { return c.Put("/api/v1/nodes/a", "{}"); },
       "PUT /api/v1/nodes/a: not sent, this host is not the leader"},
      {"post",
       [](testing::MockClient& m) {
         EXPECT_CALL(m, Post("/api/v1/nodes", "{}"))
             .WillOnce(Return(Result<std::string>("patched")));
       },
       [](kube::Client& c) { return c.Post("/api/v1/nodes", "{}"); },
       "POST /api/v1/nodes: not sent, this host is not the leader"},
  };
}

TEST(LeaderOnlyClient, WritesGoThroughOnlyWhileOpen) {
  for (const WriteCase& c : WriteCases()) {
    auto inner = std::make_shared<StrictMock<testing::MockClient>>();
    LeaderOnlyClient client(inner);

    // Closed from the start, and again after a term: the inner client is never called.
    Result<std::string> before = c.write(client);
    ASSERT_FALSE(before.ok()) << c.name;
    EXPECT_EQ(before.error().message(), c.refusal) << c.name;

    client.Open();
    c.expect(*inner);
    Result<std::string> open = c.write(client);
    ASSERT_TRUE(open.ok()) << c.name;
    EXPECT_EQ(*open, "patched") << c.name;

    client.Close();
    Result<std::string> after = c.write(client);
    ASSERT_FALSE(after.ok()) << c.name;
    EXPECT_EQ(after.error().message(), c.refusal) << c.name;
  }
}

TEST(LeaderOnlyClient, ReadsAndWatchesGoThroughWhenClosed) {
  auto inner = std::make_shared<StrictMock<testing::MockClient>>();
  LeaderOnlyClient client(inner);
  EXPECT_CALL(*inner, Get("/api/v1/nodes")).WillOnce(Return(Result<std::string>("list")));
  EXPECT_CALL(*inner, Watch("/api/v1/nodes?watch=1", ::testing::_, ::testing::_))
      .WillOnce(Return(OkStatus()));

  Result<std::string> got = client.Get("/api/v1/nodes");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "list");
  StopSignal stop;
  EXPECT_TRUE(client
                  .Watch(
                      "/api/v1/nodes?watch=1", [](std::string_view) {}, stop)
                  .ok());
}

}  // namespace
}  // namespace norvane::app
