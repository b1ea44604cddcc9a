/*
 * Checks the labels handler against a mocked repository and API client: which patch a node gets,
 * when none is sent, and what the log says. Each test gives a desired state through GetLabels,
 * passes a node to ObjectCreated or ObjectUpdated, and then looks at the patch body or at captured
 * log lines. The last test runs many passes at once on one handler.
 */
#include "handler/persistent_labels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "handler/test_support.h"

namespace norvane::handler {
namespace {

using ::testing::_;
using ::testing::Eq;
using testing::LogCapture;
using ::testing::Return;

TEST(FormatLabelsTest, GoMapTextForm) {
  EXPECT_EQ(FormatLabels({{"b", "null"}, {"a", "1"}}), "map[a:1 b:null]");
  EXPECT_EQ(FormatLabels({}), "map[]");
}

std::shared_ptr<kube::Node> MakeNode(std::string name, LabelMap labels) {
  auto node = std::make_shared<kube::Node>();
  node->APIVersion = "v1";
  node->Kind = "Node";
  node->Metadata.Name = std::move(name);
  node->Metadata.Labels = std::move(labels);
  return node;
}

// Names worker-0 alone, so a node with another name is in no group and gets no patch from this
// state.
LabelsState GpuPool(LabelMap labels) {
  return {{"gpu-pool", NodegroupLabelsState{std::move(labels), {{"worker-0", false}}}}};
}

// The handler without metrics.
std::shared_ptr<PersistentNodeLabelsHandler> NewHandler(
    ::norvane::log::Logger log, std::shared_ptr<kube::Client> cs, std::chrono::seconds interval,
    std::int64_t attempts, std::shared_ptr<manifests::Repository> repo, std::shared_ptr<Env> env) {
  return NewPersistentNodeLabelsHandler(std::move(log), std::move(cs), interval, attempts,
                                        std::move(repo), std::move(env));
}

using LabelsHandlerTest = testing::HandlerTest<PersistentNodeLabelsHandler, &NewHandler>;

// Of the three wanted labels, "same" already matches and is left out, "tier" is set, and "old" is
// sent as null though the node does not have it. The node's own "other" is in no group's wishes,
// so it must not appear in the body.
TEST_F(LabelsHandlerTest, PatchesGroupLabelsWithMergePatch) {
  EXPECT_CALL(*repo_, GetLabels())
      .WillOnce(Return(GpuPool({{"tier", "batch"}, {"old", "_null"}, {"same", "1"}})));
  std::string body;
  EXPECT_CALL(*client_, Patch(Eq("/api/v1/nodes/worker-0"), kube::PatchType::kMerge, _))
      .WillOnce([&](std::string_view, kube::PatchType, std::string_view sent) {
        body = sent;
        return std::string("{}");
      });

  MakeHandler()->ObjectCreated(MakeNode("worker-0", {{"same", "1"}, {"other", "x"}}));

  // Comparing parsed JSON keeps the test independent of key order and spacing.
  EXPECT_EQ(nlohmann::json::parse(body),
            nlohmann::json::parse(R"({"metadata":{"labels":{"old":null,"tier":"batch"}}})"));
  auto to_set = logs_.WithMessage("labels from cache to be set");
  ASSERT_EQ(to_set.size(), 1u);
  EXPECT_EQ(to_set[0]["node"], "worker-0");
  EXPECT_EQ(to_set[0]["labels"], "map[old:null tier:batch]");
  EXPECT_EQ(to_set[0]["level"], "info");
  EXPECT_EQ(logs_.WithMessage("started setting labels on created node").size(), 1u);
  EXPECT_EQ(logs_.WithMessage("finished setting labels on created node").size(), 1u);
  EXPECT_TRUE(logs_.WithMessage("failed to patch node labels").empty());
}

TEST_F(LabelsHandlerTest, NothingToSetSendsNoPatch) {
  struct Case {
    std::string name;
    LabelsState state;
  };
  // The second case wants kubernetes.io/os=windows on a node that has linux, and still expects
  // nothing to set: the difference leaves that key out.
  const std::vector<Case> cases = {
      {"node in no group", {{"other", NodegroupLabelsState{{{"a", "1"}}, {{"worker-9", false}}}}}},
      {"labels already equal", GpuPool({{"a", "1"}, {"kubernetes.io/os", "windows"}})},
      {"empty desired state", {}},
  };
  for (const Case& c : cases) {
    // A log and a handler for each case let the check below count exactly one line, and make each
    // case read its own state instead of one cached earlier.
    LogCapture case_logs;
    auto handler = NewPersistentNodeLabelsHandler(case_logs.Logger(), client_,
                                                  std::chrono::seconds(10), 5, repo_, env_);
    EXPECT_CALL(*repo_, GetLabels()).WillOnce(Return(c.state));
    handler->ObjectUpdated(MakeNode("worker-0", {{"a", "1"}, {"kubernetes.io/os", "linux"}}),
                           nullptr);
    // The pass returns right after this line, before it would patch, so the line shows that no
    // patch was sent.
    auto none = case_logs.WithMessage("no labels to update");
    ASSERT_EQ(none.size(), 1u) << c.name;
    EXPECT_EQ(none[0]["node"], "worker-0") << c.name;
    // Updates carry none of the creation lines.
    EXPECT_TRUE(case_logs.WithMessage("started setting labels on created node").empty());
    ::testing::Mock::VerifyAndClearExpectations(repo_.get());
  }
}

TEST_F(LabelsHandlerTest, LogsCurrentLabelsAsSortedJson) {
  // WillOnce also covers the second update: it has to be served from the state already read, as
  // another read would break the expectation.
  EXPECT_CALL(*repo_, GetLabels()).WillOnce(Return(LabelsState{}));
  auto handler = MakeHandler();
  handler->ObjectUpdated(MakeNode("worker-0", {{"z", "1"}, {"a", "2"}}), nullptr);
  handler->ObjectUpdated(MakeNode("worker-1", {}), nullptr);

  auto current = logs_.WithMessage("current node labels");
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(current[0]["labels"], R"({"a":"2","z":"1"})");
  EXPECT_EQ(current[0]["level"], "debug");
  // A node without labels is logged as null, not as an empty object.
  EXPECT_EQ(current[1]["labels"], "null");
  auto check = logs_.WithMessage("get node to check state");
  ASSERT_EQ(check.size(), 2u);
  EXPECT_EQ(check[0]["hostname"], "worker-0");
}

TEST_F(LabelsHandlerTest, UnrenderableLabelsAreReportedAndThePassGoesOn) {
  // The byte 0xFF cannot occur in UTF-8, so the node's labels cannot be rendered as JSON. The
  // expected patch shows that this spoils only the log text, which is then empty.
  EXPECT_CALL(*repo_, GetLabels()).WillOnce(Return(GpuPool({{"a", "1"}})));
  EXPECT_CALL(*client_, Patch(_, _, _)).WillOnce(Return(std::string("{}")));
  MakeHandler()->ObjectUpdated(MakeNode("worker-0", {{"bad", "\xff"}}), nullptr);

  EXPECT_EQ(logs_.WithMessage("failed to marshal labels map").size(), 1u);
  auto current = logs_.WithMessage("current node labels");
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0]["labels"], "");
}

// Without debug lines the labels are only checked, and the failure is still reported.
TEST_F(LabelsHandlerTest, UnrenderableLabelsAreReportedAtInfoLevelToo) {
  EXPECT_CALL(*repo_, GetLabels()).WillOnce(Return(GpuPool({{"a", "1"}})));
  EXPECT_CALL(*client_, Patch(_, _, _)).WillOnce(Return(std::string("{}")));
  LogCapture info(/*debug=*/false);
  auto handler = NewHandler(info.Logger(), client_, std::chrono::seconds(10), 5, repo_, env_);
  handler->ObjectUpdated(MakeNode("worker-0", {{"bad", "\xff"}}), nullptr);
  // This node has valid labels and is in no group, so it adds neither a failure line nor a second
  // patch.
  handler->ObjectUpdated(MakeNode("worker-1", {{"good", "1"}}), nullptr);

  auto failed = info.WithMessage("failed to marshal labels map");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "invalid UTF-8 byte at index 0: 0xFF");
  EXPECT_TRUE(info.WithMessage("current node labels").empty());
  EXPECT_EQ(info.WithMessage("get node to check state").size(), 2u);
}

// Passes over many nodes from several threads while the cache keeps expiring.
TEST_F(LabelsHandlerTest, ConcurrentPassesShareTheCache) {
  auto handler = MakeHandler();
  EXPECT_CALL(*repo_, GetLabels()).WillRepeatedly([] {
    LabelsState state;
    for (int n = 0; n < 8; ++n) {
      // Group gN wants group=N on node-N alone, so a pass that took another group's labels would
      // show up in the patch body.
      state["g" + std::to_string(n)].Labels = {{"group", std::to_string(n)}};
      state["g" + std::to_string(n)].Nodes = {{"node-" + std::to_string(n), false}};
    }
    return Result<LabelsState>(state);
  });
  // Atomic because the patch action runs on all four threads.
  std::atomic<int> patches{0};
  EXPECT_CALL(*client_, Patch(_, kube::PatchType::kMerge, _))
      .WillRepeatedly([&](std::string_view path, kube::PatchType, std::string_view body) {
        // node-N always gets group=N.
        std::string n(path.substr(path.size() - 1));
        // The last character of the path is the whole number, as the nodes run from node-0 to
        // node-7.
        EXPECT_EQ(nlohmann::json::parse(body)["metadata"]["labels"]["group"], n);
        ++patches;
        return std::string("{}");
      });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The node is built without labels each time, so each pass finds a difference and sends
        // one patch. Starting from t spreads the threads over different nodes.
        handler->ObjectUpdated(MakeNode("node-" + std::to_string((t + i) % 8), {}), nullptr);
        // Each thread moves the shared clock at i = 0, 10, 20, 30 and 40, so the state is read
        // again while other threads are in the middle of their passes.
        if (i % 10 == 0) env_->Advance(std::chrono::seconds(11));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads with 50 passes each make 200; a smaller count would mean a pass that lost its
  // group or its state.
  EXPECT_EQ(patches.load(), 200);
}

}  // namespace
}  // namespace norvane::handler
