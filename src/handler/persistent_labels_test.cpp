#include "handler/persistent_labels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "handler/test_support.h"

namespace norvane::handler {
namespace {

using ::testing::_;
using testing::conflictError;
using ::testing::Eq;
using testing::FakeClock;
using testing::LogCapture;
using testing::MockClient;
using testing::MockRepository;
using ::testing::Return;
using ::testing::StrictMock;

TEST(CalculateLabelsDiffTest, Cases) {
  struct Case {
    std::string name;
    LabelMap current;
    LabelMap desired;
    LabelMap want;
  };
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

TEST(FormatLabelsTest, GoMapTextForm) {
  EXPECT_EQ(formatLabels({{"b", "null"}, {"a", "1"}}), "map[a:1 b:null]");
  EXPECT_EQ(formatLabels({}), "map[]");
}

std::shared_ptr<kube::Node> makeNode(std::string name, LabelMap labels) {
  auto node = std::make_shared<kube::Node>();
  node->APIVersion = "v1";
  node->Kind = "Node";
  node->Metadata.Name = std::move(name);
  node->Metadata.Labels = std::move(labels);
  return node;
}

LabelsState gpuPool(LabelMap labels) {
  return {{"gpu-pool", NodegroupLabelsState{std::move(labels), {{"worker-0", false}}}}};
}

using LabelsHandlerTest =
    testing::HandlerTest<PersistentNodeLabelsHandler, &NewPersistentNodeLabelsHandler>;

TEST_F(LabelsHandlerTest, PatchesGroupLabelsWithMergePatch) {
  EXPECT_CALL(*repo, GetLabels())
      .WillOnce(Return(gpuPool({{"tier", "batch"}, {"old", "_null"}, {"same", "1"}})));
  std::string body;
  EXPECT_CALL(*client, Patch(Eq("/api/v1/nodes/worker-0"), kube::PatchType::kMerge, _))
      .WillOnce([&](std::string_view, kube::PatchType, std::string_view sent) {
        body = sent;
        return std::string("{}");
      });

  makeHandler()->ObjectCreated(makeNode("worker-0", {{"same", "1"}, {"other", "x"}}));

  EXPECT_EQ(nlohmann::json::parse(body),
            nlohmann::json::parse(R"({"metadata":{"labels":{"old":null,"tier":"batch"}}})"));
  auto toSet = logs.withMessage("labels from cache to be set");
  ASSERT_EQ(toSet.size(), 1u);
  EXPECT_EQ(toSet[0]["node"], "worker-0");
  EXPECT_EQ(toSet[0]["labels"], "map[old:null tier:batch]");
  EXPECT_EQ(toSet[0]["level"], "info");
  EXPECT_EQ(logs.withMessage("started setting labels on created node").size(), 1u);
  EXPECT_EQ(logs.withMessage("finished setting labels on created node").size(), 1u);
  EXPECT_TRUE(logs.withMessage("failed to patch node labels").empty());
}

TEST_F(LabelsHandlerTest, NothingToSetSendsNoPatch) {
  struct Case {
    std::string name;
    LabelsState state;
  };
  const std::vector<Case> cases = {
      {"node in no group", {{"other", NodegroupLabelsState{{{"a", "1"}}, {{"worker-9", false}}}}}},
      {"labels already equal", gpuPool({{"a", "1"}, {"kubernetes.io/os", "windows"}})},
      {"empty desired state", {}},
  };
  for (const Case& c : cases) {
    LogCapture caseLogs;
    auto handler = NewPersistentNodeLabelsHandler(caseLogs.logger(), client,
                                                  std::chrono::seconds(10), 5, repo, clock.clock());
    EXPECT_CALL(*repo, GetLabels()).WillOnce(Return(c.state));
    handler->ObjectUpdated(makeNode("worker-0", {{"a", "1"}, {"kubernetes.io/os", "linux"}}),
                           nullptr);
    auto none = caseLogs.withMessage("no labels to update");
    ASSERT_EQ(none.size(), 1u) << c.name;
    EXPECT_EQ(none[0]["node"], "worker-0") << c.name;
    // Updates carry none of the creation lines.
    EXPECT_TRUE(caseLogs.withMessage("started setting labels on created node").empty());
    ::testing::Mock::VerifyAndClearExpectations(repo.get());
  }
}

TEST_F(LabelsHandlerTest, LogsCurrentLabelsAsSortedJson) {
  EXPECT_CALL(*repo, GetLabels()).WillOnce(Return(LabelsState{}));
  auto handler = makeHandler();
  handler->ObjectUpdated(makeNode("worker-0", {{"z", "1"}, {"a", "2"}}), nullptr);
  handler->ObjectUpdated(makeNode("worker-1", {}), nullptr);

  auto current = logs.withMessage("current node labels");
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(current[0]["labels"], R"({"a":"2","z":"1"})");
  EXPECT_EQ(current[0]["level"], "debug");
  EXPECT_EQ(current[1]["labels"], "null");
  auto check = logs.withMessage("get node to check state");
  ASSERT_EQ(check.size(), 2u);
  EXPECT_EQ(check[0]["hostname"], "worker-0");
}

TEST_F(LabelsHandlerTest, UnrenderableLabelsAreReportedAndThePassGoesOn) {
  EXPECT_CALL(*repo, GetLabels()).WillOnce(Return(gpuPool({{"a", "1"}})));
  EXPECT_CALL(*client, Patch(_, _, _)).WillOnce(Return(std::string("{}")));
  makeHandler()->ObjectUpdated(makeNode("worker-0", {{"bad", "\xff"}}), nullptr);

  EXPECT_EQ(logs.withMessage("failed to marshal labels map").size(), 1u);
  auto current = logs.withMessage("current node labels");
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0]["labels"], "");
}

TEST_F(LabelsHandlerTest, ConflictOnEveryAttemptSendsExactlyAttemptsPatches) {
  EXPECT_CALL(*repo, GetLabels()).WillOnce(Return(gpuPool({{"a", "1"}})));
  std::vector<std::string> bodies;
  EXPECT_CALL(*client, Patch(_, _, _))
      .Times(3)
      .WillRepeatedly([&](std::string_view, kube::PatchType, std::string_view body) {
        bodies.emplace_back(body);
        return Result<std::string>(conflictError());
      });

  makeHandler(3)->ObjectUpdated(makeNode("worker-0", {}), nullptr);

  EXPECT_EQ(clock.pauses(),
            std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(100)));
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], bodies[2]);
  auto failures = logs.withMessage("failed to patch node labels");
  ASSERT_EQ(failures.size(), 4u);  // one per send, then one with the node
  EXPECT_FALSE(failures[0].contains("node"));
  EXPECT_EQ(failures[3]["node"], "worker-0");
  EXPECT_EQ(failures[3]["error"], conflictError().message());
}

TEST_F(LabelsHandlerTest, PatchRetries) {
  struct Case {
    std::string name;
    std::vector<Result<std::string>> answers;
    std::size_t pauses;
    std::size_t failureLines;
  };
  const std::vector<Case> cases = {
      {"success at once", {std::string("{}")}, 0, 0},
      {"conflict then success", {conflictError(), std::string("{}")}, 1, 1},
      {"other error stops at once", {Error("nodes \"worker-0\" not found", 404)}, 0, 2},
      {"conflict then other error", {conflictError(), Error("forbidden", 403)}, 1, 3},
  };
  for (const Case& c : cases) {
    LogCapture caseLogs;
    FakeClock caseClock;
    auto handler = NewPersistentNodeLabelsHandler(
        caseLogs.logger(), client, std::chrono::seconds(10), 5, repo, caseClock.clock());
    EXPECT_CALL(*repo, GetLabels()).WillOnce(Return(gpuPool({{"a", "1"}})));
    ::testing::Sequence seq;
    for (const auto& answer : c.answers) {
      EXPECT_CALL(*client, Patch(_, _, _)).InSequence(seq).WillOnce(Return(answer));
    }
    handler->ObjectUpdated(makeNode("worker-0", {}), nullptr);
    EXPECT_EQ(caseClock.pauses().size(), c.pauses) << c.name;
    EXPECT_EQ(caseLogs.withMessage("failed to patch node labels").size(), c.failureLines) << c.name;
    ::testing::Mock::VerifyAndClearExpectations(client.get());
    ::testing::Mock::VerifyAndClearExpectations(repo.get());
  }
}

TEST_F(LabelsHandlerTest, ReadsTheStoreOnlyWhenTheCacheIsStrictlyOlderThanTheInterval) {
  auto handler = makeHandler();
  auto node = makeNode("worker-0", {{"a", "1"}});
  ::testing::Sequence seq;
  EXPECT_CALL(*repo, GetLabels()).InSequence(seq).WillOnce(Return(gpuPool({{"a", "1"}})));
  handler->ObjectUpdated(node, nullptr);  // the first pass always reads

  clock.advance(std::chrono::seconds(10));
  handler->ObjectUpdated(node, nullptr);  // exactly the interval: cached
  ::testing::Mock::VerifyAndClearExpectations(repo.get());

  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_CALL(*repo, GetLabels()).WillOnce(Return(gpuPool({{"a", "2"}})));
  EXPECT_CALL(*client, Patch(_, _, _)).WillOnce(Return(std::string("{}")));
  handler->ObjectUpdated(node, nullptr);  // just past it: read again, new state used
  ::testing::Mock::VerifyAndClearExpectations(repo.get());

  clock.advance(-std::chrono::hours(1));  // the wall clock set back: the cache stays
  EXPECT_CALL(*client, Patch(_, _, _)).WillOnce(Return(std::string("{}")));
  handler->ObjectUpdated(node, nullptr);
}

TEST_F(LabelsHandlerTest, StoreFailureSendsNoPatchEvenWithACachedState) {
  auto handler = makeHandler();
  EXPECT_CALL(*repo, GetLabels())
      .WillOnce(Return(gpuPool({{"a", "1"}})))
      .WillOnce(Return(Error("configmaps \"norvane-labels\" not found")))
      .WillOnce(Return(gpuPool({{"a", "3"}})));
  auto node = makeNode("worker-0", {{"a", "1"}});
  handler->ObjectUpdated(node, nullptr);

  clock.advance(std::chrono::seconds(11));
  handler->ObjectUpdated(makeNode("worker-0", {{"a", "2"}}), nullptr);  // would need a patch
  auto failed = logs.withMessage("failed to update labels desired state");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"],
            "failed to get norvane labels from storage: configmaps \"norvane-labels\" not found");
  EXPECT_EQ(failed[0]["level"], "error");

  // The failed read left the time alone: the next pass reads again.
  EXPECT_CALL(*client, Patch(_, _, _)).WillOnce(Return(std::string("{}")));
  handler->ObjectUpdated(node, nullptr);
}

TEST_F(LabelsHandlerTest, IgnoresDeletionsAndObjectsThatAreNoNodes) {
  auto handler = makeHandler();
  auto secret = std::make_shared<kube::Secret>();
  secret->Metadata.Name = "worker-0";
  handler->ObjectDeleted(makeNode("worker-0", {}));
  handler->ObjectUpdated(secret, nullptr);
  handler->ObjectUpdated(nullptr, makeNode("worker-0", {}));
  handler->ObjectCreated(nullptr);
  EXPECT_TRUE(logs.withMessage("get node to check state").empty());
}

// Passes over many nodes from several threads while the cache keeps expiring.
TEST_F(LabelsHandlerTest, ConcurrentPassesShareTheCache) {
  auto handler = makeHandler();
  EXPECT_CALL(*repo, GetLabels()).WillRepeatedly([] {
    LabelsState state;
    for (int n = 0; n < 8; ++n) {
      state["g" + std::to_string(n)].Labels = {{"group", std::to_string(n)}};
      state["g" + std::to_string(n)].Nodes = {{"node-" + std::to_string(n), false}};
    }
    return Result<LabelsState>(state);
  });
  std::atomic<int> patches{0};
  EXPECT_CALL(*client, Patch(_, kube::PatchType::kMerge, _))
      .WillRepeatedly([&](std::string_view path, kube::PatchType, std::string_view body) {
        // node-N always gets group=N.
        std::string n(path.substr(path.size() - 1));
        EXPECT_EQ(nlohmann::json::parse(body)["metadata"]["labels"]["group"], n);
        ++patches;
        return std::string("{}");
      });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        handler->ObjectUpdated(makeNode("node-" + std::to_string((t + i) % 8), {}), nullptr);
        if (i % 10 == 0) clock.advance(std::chrono::seconds(11));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(patches.load(), 200);
}

}  // namespace
}  // namespace norvane::handler
