/*
 * Tests a client wrapper that refuses Patch, Put and Post unless its gate is open, and lets Get
 * and Watch pass even when it is closed. Three tests put it over a strict mock, where a forwarded
 * call without an expectation fails the test, so a quiet mock proves a refusal. The remaining test
 * puts it over a real REST client and a local HTTP server, with a fake clock, and closes the gate
 * while a write waits to retry.
 */
#include "app/leader_only_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_env/fake_env.h"
#include "kube/rest_client.h"
#include "mocks/mock_client.h"
#include "support/log_capture.h"

namespace norvane::app {
namespace {

using ::testing::Return;
using ::testing::StrictMock;

// `expect` and `write` must name the same path and body: the strict mock rejects a call that
// differs from the expectation.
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
  testing::LogCapture log;
  for (const WriteCase& c : WriteCases()) {
    // A new pair for each case, since a gate closed by the case before would not open again.
    auto inner = std::make_shared<StrictMock<testing::MockClient>>();
    LeaderOnlyClient client(inner, log.Logger());

    // Closed from the start, and again after a term: the inner client is never called.
    Result<std::string> before = c.write(client);
    ASSERT_FALSE(before.ok()) << c.name;
    EXPECT_EQ(before.error().message(), c.refusal) << c.name;

    client.Open();
    // Set only now, so that the write made before Open has no expectation to match and would fail
    // the strict mock if forwarded.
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

// A gate serves one term: once closed it does not open again, and the refusals after the close
// are told once, at info, while the refusals before the term began are not told at all.
TEST(LeaderOnlyClient, AClosedGateStaysClosedAndTellsItsRefusalOnce) {
  testing::LogCapture log;
  auto inner = std::make_shared<StrictMock<testing::MockClient>>();
  LeaderOnlyClient client(inner, log.Logger());
  auto patch = [&] { return client.Patch("/api/v1/nodes/a", kube::PatchType::kMerge, "{}"); };
  const std::string told = "leadership has ended, writes of this term are withheld";

  ASSERT_FALSE(patch().ok());
  EXPECT_TRUE(log.WithMessage(told).empty());

  client.Open();
  client.Close();
  // This second Open must have no effect; the writes below would otherwise reach the mock.
  client.Open();
  for (int i = 0; i < 3; ++i) {
    Result<std::string> refused = patch();
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(kube::IsNotLeader(refused.error()));
  }
  // Another verb shares the one notice: four refusals after the close give one line, and it names
  // the first of them, the PATCH.
  ASSERT_FALSE(client.Post("/api/v1/nodes", "{}").ok());
  const std::vector<nlohmann::json> lines = log.WithMessage(told);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["request"], "PATCH /api/v1/nodes/a");
  for (const nlohmann::json& line : log.Lines()) EXPECT_NE(line["level"], "error") << line;
}

// A write under way when the term ends ends with it, and nothing of it is sent afterwards:
// not the retry an overloaded server asked for, however long it asked to wait.
TEST(LeaderOnlyClient, AWriteUnderWayEndsWithTheTerm) {
  httplib::Server server;
  // Counted on a server thread and read on the test's, hence atomic.
  std::atomic<int> requests{0};
  server.Patch(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.status = 429;
    res.set_header("Retry-After", "1");
    res.set_content(R"({"kind":"Status","message":"Too many requests"})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until the server stops, so it gets a thread; the port is already
  // known from the bind.
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  testing::LogCapture log;
  auto env = std::make_shared<testing::FakeEnv>();
  auto rest = kube::RestClient::New({.Server = "http://127.0.0.1:" + std::to_string(port)}, env);
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  LeaderOnlyClient gate(*rest, log.Logger());
  gate.Open();
  // Set by the writer thread and read after its join, so the two accesses never overlap.
  Result<std::string> result = std::string();
  std::thread writer(
      [&] { result = gate.Patch("/api/v1/nodes/a", kube::PatchType::kMerge, R"({"x":1})"); });
  ASSERT_TRUE(env->AwaitWaiters(1));  // waiting out the first answer's Retry-After
  // The fake clock has not been advanced, so the join below returns because the close ended the
  // wait, not because the second of Retry-After ran out.
  gate.Close();
  writer.join();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(kube::IsNotLeader(result.error())) << result.error().message();
  // A minute is well past the one second asked for, so a retry still pending would now be due; the
  // real sleep gives it time to reach the server and raise the count to 2.
  env->Advance(std::chrono::minutes(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(requests.load(), 1);
  server.stop();
  serving.join();
}

TEST(LeaderOnlyClient, ReadsAndWatchesGoThroughWhenClosed) {
  testing::LogCapture log;
  auto inner = std::make_shared<StrictMock<testing::MockClient>>();
  LeaderOnlyClient client(inner, log.Logger());
  // The gate is not opened in this test, so both calls must reach the mock through a closed one.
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
