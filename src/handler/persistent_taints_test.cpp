#include "handler/persistent_taints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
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

const Taint kNotReady{"node.kubernetes.io/not-ready", "", "NoSchedule"};
const Taint kUnschedulable{"node.kubernetes.io/unschedulable", "", "NoSchedule"};
const Taint kGpu{"dedicated", "gpu", "NoSchedule"};

TEST(CalculateTaintsDiffTest, Cases) {
  struct Case {
    std::string name;
    std::vector<Taint> current;
    std::vector<Taint> desired;
    std::vector<Taint> want;
  };
  const std::vector<Case> cases = {
      {"no group keeps only service taints", {kGpu, kUnschedulable}, {}, {kUnschedulable}},
      {"no group and no service taints", {kGpu, {"x", "1", "NoExecute"}}, {}, {}},
      {"service taints first, in the node's order, then wanted in desired order",
       {{"b", "", "NoSchedule"}, kUnschedulable, kNotReady},
       {{"z", "1", "NoExecute"}, {"a", "2", "NoSchedule"}},
       {kUnschedulable, kNotReady, {"z", "1", "NoExecute"}, {"a", "2", "NoSchedule"}}},
      {"desired service key ignored whatever its effect or value",
       {kNotReady},
       {{"node.kubernetes.io/not-ready", "x", "NoExecute"},
        {"node.kubernetes.io/unschedulable", "", "NoSchedule"}},
       {kNotReady}},
      {"service taint keeps its own value",
       {{"node.kubernetes.io/unreachable", "v", "NoExecute"}},
       {},
       {{"node.kubernetes.io/unreachable", "v", "NoExecute"}}},
      {"a current non-service taint survives only through the desired value",
       {{"dedicated", "old", "NoSchedule"}},
       {kGpu},
       {kGpu}},
      {"same key, different effects: both",
       {},
       {{"k", "1", "NoSchedule"}, {"k", "2", "NoExecute"}},
       {{"k", "1", "NoSchedule"}, {"k", "2", "NoExecute"}}},
      {"same key and effect: one, the later value in the earlier place",
       {},
       {{"k", "1", "NoSchedule"}, {"m", "", "NoExecute"}, {"k", "3", "NoSchedule"}},
       {{"k", "3", "NoSchedule"}, {"m", "", "NoExecute"}}},
      {"duplicate service taints on the node merge the same way",
       {{"node.kubernetes.io/unreachable", "1", "NoExecute"},
        kNotReady,
        {"node.kubernetes.io/unreachable", "2", "NoExecute"}},
       {},
       {{"node.kubernetes.io/unreachable", "2", "NoExecute"}, kNotReady}},
  };
  for (const Case& c : cases) {
    const nodes::ServiceTaintKeys builtIn;
    std::vector<Taint> got = calculateTaintsDiff(c.current, c.desired, builtIn);
    EXPECT_EQ(got, c.want) << c.name;
    // An unchanged desired state never changes the list: the result is a fixed point.
    EXPECT_EQ(calculateTaintsDiff(got, c.desired, builtIn), got) << c.name;
  }
}

TEST(FormatTaintsTest, GoSliceTextForm) {
  EXPECT_EQ(formatTaints({kGpu, {"maintenance", "", "NoExecute"}}),
            "[{dedicated gpu NoSchedule} {maintenance  NoExecute}]");
  EXPECT_EQ(formatTaints({}), "[]");
}

TEST(TaintsPatchTest, Documents) {
  struct Case {
    std::string name;
    std::vector<Taint> taints;
    std::string want;
    std::string resourceVersion = "";
  };
  const std::vector<Case> cases = {
      {"one taint",
       {kGpu},
       R"({"spec":{"taints":[{"key":"dedicated","value":"gpu","effect":"NoSchedule"}]}})"},
      {"empty value stays",
       {{"m", "", "NoExecute"}},
       R"({"spec":{"taints":[{"key":"m","value":"","effect":"NoExecute"}]}})"},
      {"empty list", {}, R"({"spec":{"taints":[]}})"},
      {"escaping",
       {{"a\"b", "c\\d", "E"}},
       R"({"spec":{"taints":[{"key":"a\"b","value":"c\\d","effect":"E"}]}})"},
      {"at a resource version",
       {kGpu},
       R"({"metadata":{"resourceVersion":"4711"},)"
       R"("spec":{"taints":[{"key":"dedicated","value":"gpu","effect":"NoSchedule"}]}})",
       "4711"},
      {"empty list at a resource version",
       {},
       R"({"metadata":{"resourceVersion":"9"},"spec":{"taints":[]}})",
       "9"},
  };
  for (const Case& c : cases) {
    Result<std::string> patch = taintsPatch(c.taints, c.resourceVersion);
    ASSERT_TRUE(patch.ok()) << c.name;
    EXPECT_EQ(*patch, c.want) << c.name;
  }
  EXPECT_FALSE(taintsPatch({{"k", "\xff", "NoSchedule"}}).ok());
}

std::shared_ptr<kube::Node> makeNode(std::string name, std::vector<kube::NodeTaint> taints,
                                     std::string resourceVersion = "") {
  auto node = std::make_shared<kube::Node>();
  node->APIVersion = "v1";
  node->Kind = "Node";
  node->Metadata.Name = std::move(name);
  node->Metadata.ResourceVersion = std::move(resourceVersion);
  node->Taints = std::move(taints);
  return node;
}

// worker-0 as the API server returns it: at `resourceVersion`, with `taints` (JSON array).
std::string nodeJson(const std::string& resourceVersion, const std::string& taints) {
  return R"({"kind":"Node","apiVersion":"v1","metadata":{"name":"worker-0","resourceVersion":")" +
         resourceVersion + R"("},"spec":{"taints":)" + taints + "}}";
}

TaintsState gpuPool(std::vector<Taint> taints) {
  return {{"gpu-pool", NodegroupTaintsState{std::move(taints), {{"worker-0", false}}}}};
}

// A handler that also keeps the configured key "example.com/protected".
std::shared_ptr<PersistentNodeTaintsHandler> newHandler(
    ::norvane::log::Logger log, std::shared_ptr<kube::Client> cs, std::chrono::seconds interval,
    std::int64_t attempts, std::shared_ptr<manifests::Repository> repo, Clock clock) {
  return NewPersistentNodeTaintsHandler(
      std::move(log), std::move(cs), interval, attempts, std::move(repo),
      nodes::ServiceTaintKeys({"example.com/protected"}), std::move(clock));
}

using TaintsHandlerTest = testing::HandlerTest<PersistentNodeTaintsHandler, &newHandler>;

TEST_F(TaintsHandlerTest, ReplacesTheListWithServiceTaintsAndGroupTaints) {
  EXPECT_CALL(*repo, GetTaints()).WillOnce(Return(gpuPool({kGpu})));
  EXPECT_CALL(
      *client,
      Patch(Eq("/api/v1/nodes/worker-0"), kube::PatchType::kStrategicMerge,
            Eq(R"({"spec":{"taints":[)"
               R"({"key":"node.kubernetes.io/unschedulable","value":"","effect":"NoSchedule"},)"
               R"({"key":"dedicated","value":"gpu","effect":"NoSchedule"}]}})")))
      .WillOnce(Return(std::string("{}")));

  makeHandler()->ObjectCreated(makeNode("worker-0", {{"old", "x", "NoExecute", ""},
                                                     {"node.kubernetes.io/unschedulable", "",
                                                      "NoSchedule", "2026-01-02T03:04:05Z"}}));

  auto current = logs.withMessage("current node taints");
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(
      current[0]["taints"],
      R"([{"key":"old","value":"x","effect":"NoExecute"},)"
      R"({"key":"node.kubernetes.io/unschedulable","effect":"NoSchedule","timeAdded":"2026-01-02T03:04:05Z"}])");
  auto added = logs.withMessage("taints to be added");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]["node"], "worker-0");
  EXPECT_EQ(added[0]["taints"],
            "[{node.kubernetes.io/unschedulable  NoSchedule} {dedicated gpu NoSchedule}]");
  auto tainted = logs.withMessage("node has been tainted");
  ASSERT_EQ(tainted.size(), 1u);
  EXPECT_EQ(tainted[0]["node"], "worker-0");
  EXPECT_EQ(logs.withMessage("started setting taints on created node").size(), 1u);
  EXPECT_EQ(logs.withMessage("finished setting taints on created node").size(), 1u);
}

TEST_F(TaintsHandlerTest, PatchesEveryPassEvenWhenNothingChanges) {
  EXPECT_CALL(*repo, GetTaints()).WillOnce(Return(gpuPool({kGpu})));
  EXPECT_CALL(*client, Patch(_, _, _)).Times(2).WillRepeatedly(Return(std::string("{}")));
  auto handler = makeHandler();
  auto node = makeNode("worker-0", {{"dedicated", "gpu", "NoSchedule", ""}});
  handler->ObjectUpdated(node, nullptr);
  handler->ObjectUpdated(node, nullptr);
  EXPECT_EQ(logs.withMessage("taints to be added").size(), 2u);
  EXPECT_EQ(logs.withMessage("node has been tainted").size(), 2u);
  EXPECT_TRUE(logs.withMessage("started setting taints on created node").empty());
}

TEST_F(TaintsHandlerTest, NodeInNoGroupIsStrippedToItsServiceTaints) {
  struct Case {
    std::string name;
    TaintsState state;
  };
  const std::vector<Case> cases = {
      {"empty desired state", {}},
      {"other group", {{"g", NodegroupTaintsState{{kGpu}, {{"worker-9", false}}}}}},
  };
  for (const Case& c : cases) {
    auto handler = makeHandler();
    EXPECT_CALL(*repo, GetTaints()).WillOnce(Return(c.state));
    EXPECT_CALL(
        *client,
        Patch(
            _, _,
            Eq(R"({"spec":{"taints":[{"key":"node.kubernetes.io/unschedulable","value":"","effect":"NoSchedule"}]}})")))
        .WillOnce(Return(std::string("{}")));
    handler->ObjectUpdated(
        makeNode("worker-0", {{"dedicated", "gpu", "NoSchedule", ""},
                              {"node.kubernetes.io/unschedulable", "", "NoSchedule", ""}}),
        nullptr);
    ::testing::Mock::VerifyAndClearExpectations(client.get());
    ::testing::Mock::VerifyAndClearExpectations(repo.get());
  }
}

// The taints that the node lifecycle, the cloud provider, the cluster autoscaler and the
// configuration own stay on a node in no group, in the node's order and with their values.
TEST_F(TaintsHandlerTest, NodeInNoGroupKeepsEveryProtectedTaint) {
  EXPECT_CALL(*repo, GetTaints()).WillOnce(Return(TaintsState{}));
  EXPECT_CALL(
      *client,
      Patch(
          _, _,
          Eq(R"({"spec":{"taints":[)"
             R"({"key":"ToBeDeletedByClusterAutoscaler","value":"1765772628","effect":"NoSchedule"},)"
             R"({"key":"node.kubernetes.io/pid-pressure","value":"","effect":"NoSchedule"},)"
             R"({"key":"example.com/protected","value":"x","effect":"NoExecute"},)"
             R"({"key":"node.cloudprovider.kubernetes.io/shutdown","value":"","effect":"NoSchedule"},)"
             R"({"key":"DeletionCandidateOfClusterAutoscaler","value":"1765772600","effect":"PreferNoSchedule"}]}})")))
      .WillOnce(Return(std::string("{}")));
  makeHandler()->ObjectUpdated(
      makeNode("worker-0",
               {{"ToBeDeletedByClusterAutoscaler", "1765772628", "NoSchedule", ""},
                {"dedicated", "gpu", "NoSchedule", ""},
                {"node.kubernetes.io/pid-pressure", "", "NoSchedule", "2026-01-02T03:04:05Z"},
                {"example.com/protected", "x", "NoExecute", ""},
                {"example.com/other", "y", "NoExecute", ""},
                {"node.cloudprovider.kubernetes.io/shutdown", "", "NoSchedule", ""},
                {"DeletionCandidateOfClusterAutoscaler", "1765772600", "PreferNoSchedule", ""}}),
      nullptr);
}

TEST_F(TaintsHandlerTest, NodeWithoutTaintsLogsNull) {
  EXPECT_CALL(*repo, GetTaints()).WillOnce(Return(TaintsState{}));
  EXPECT_CALL(*client, Patch(_, _, Eq(R"({"spec":{"taints":[]}})")))
      .WillOnce(Return(std::string("{}")));
  makeHandler()->ObjectUpdated(makeNode("worker-0", {}), nullptr);
  auto current = logs.withMessage("current node taints");
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0]["taints"], "null");
  EXPECT_EQ(logs.withMessage("taints to be added")[0]["taints"], "[]");
}

TEST_F(TaintsHandlerTest, ConflictOnEveryAttemptSendsExactlyAttemptsPatches) {
  EXPECT_CALL(*repo, GetTaints()).WillOnce(Return(gpuPool({kGpu})));
  EXPECT_CALL(*client, Patch(_, kube::PatchType::kStrategicMerge, _))
      .Times(4)
      .WillRepeatedly(Return(Result<std::string>(conflictError())));
  // The node is read again before each further attempt, not after the last.
  EXPECT_CALL(*client, Get(Eq("/api/v1/nodes/worker-0")))
      .Times(3)
      .WillRepeatedly(Return(nodeJson("8", "[]")));

  makeHandler(4)->ObjectUpdated(makeNode("worker-0", {}), nullptr);

  EXPECT_EQ(clock.pauses(),
            std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(100)));
  auto failures = logs.withMessage("failed to patch node taints");
  ASSERT_EQ(failures.size(), 5u);
  EXPECT_EQ(failures[4]["node"], "worker-0");
  EXPECT_TRUE(logs.withMessage("node has been tainted").empty());
}

// A resync of a copy cached before the API server went away must not drop the service taints
// the node got meanwhile: the patch is for the copy's version, and the conflict reads the node.
TEST_F(TaintsHandlerTest, StaleCopyConflictsAndTheNodeReadAgainKeepsItsServiceTaints) {
  EXPECT_CALL(*repo, GetTaints()).WillOnce(Return(gpuPool({kGpu})));
  ::testing::Sequence seq;
  EXPECT_CALL(*client, Patch(Eq("/api/v1/nodes/worker-0"), kube::PatchType::kStrategicMerge,
                             Eq(R"({"metadata":{"resourceVersion":"5"},"spec":{"taints":[)"
                                R"({"key":"dedicated","value":"gpu","effect":"NoSchedule"}]}})")))
      .InSequence(seq)
      .WillOnce(Return(Result<std::string>(conflictError())));
  EXPECT_CALL(*client, Get(Eq("/api/v1/nodes/worker-0")))
      .InSequence(seq)
      .WillOnce(
          Return(nodeJson("7", R"([{"key":"dedicated","value":"old","effect":"NoSchedule"},)"
                               R"({"key":"node.kubernetes.io/unreachable","effect":"NoExecute",)"
                               R"("timeAdded":"2026-12-15T10:00:00Z"}])")));
  EXPECT_CALL(
      *client,
      Patch(Eq("/api/v1/nodes/worker-0"), kube::PatchType::kStrategicMerge,
            Eq(R"({"metadata":{"resourceVersion":"7"},"spec":{"taints":[)"
               R"({"key":"node.kubernetes.io/unreachable","value":"","effect":"NoExecute"},)"
               R"({"key":"dedicated","value":"gpu","effect":"NoSchedule"}]}})")))
      .InSequence(seq)
      .WillOnce(Return(std::string("{}")));

  makeHandler()->ObjectUpdated(makeNode("worker-0", {{"dedicated", "old", "NoSchedule", ""}}, "5"),
                               nullptr);

  EXPECT_EQ(clock.pauses(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100)});
  EXPECT_EQ(logs.withMessage("failed to patch node taints").size(), 1u);
  EXPECT_EQ(logs.withMessage("node has been tainted").size(), 1u);
}

TEST_F(TaintsHandlerTest, FailedRereadAfterAConflictEndsThePass) {
  struct Case {
    std::string name;
    Result<std::string> got;
    std::string error;  // logged with the node
  };
  const std::vector<Case> cases = {
      {"node gone", Error("nodes \"worker-0\" not found", 404), "nodes \"worker-0\" not found"},
      {"not a node", std::string(R"({"metadata":[]})"), "decode node: metadata: must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture caseLogs;
    auto handler =
        newHandler(caseLogs.logger(), client, std::chrono::seconds(10), 5, repo, clock.clock());
    EXPECT_CALL(*repo, GetTaints()).WillOnce(Return(gpuPool({kGpu})));
    EXPECT_CALL(*client, Patch(_, _, _)).WillOnce(Return(Result<std::string>(conflictError())));
    EXPECT_CALL(*client, Get(_)).WillOnce(Return(c.got));
    handler->ObjectUpdated(makeNode("worker-0", {}, "5"), nullptr);
    auto failures = caseLogs.withMessage("failed to patch node taints");
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_EQ(failures[2]["node"], "worker-0");
    EXPECT_EQ(failures[2]["error"], c.error);
    EXPECT_TRUE(caseLogs.withMessage("node has been tainted").empty());
    ::testing::Mock::VerifyAndClearExpectations(client.get());
    ::testing::Mock::VerifyAndClearExpectations(repo.get());
  }
}

TEST_F(TaintsHandlerTest, OtherPatchErrorStopsAtOnce) {
  EXPECT_CALL(*repo, GetTaints()).WillOnce(Return(gpuPool({{"k", "v", "Sometimes"}})));
  EXPECT_CALL(*client, Patch(_, _, _))
      .WillOnce(Return(Result<std::string>(Error("Node \"worker-0\" is invalid", 422))));
  makeHandler()->ObjectUpdated(makeNode("worker-0", {}), nullptr);
  EXPECT_TRUE(clock.pauses().empty());
  auto failures = logs.withMessage("failed to patch node taints");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[1]["error"], "Node \"worker-0\" is invalid");
}

TEST_F(TaintsHandlerTest, UnencodableTaintsAreNotSent) {
  EXPECT_CALL(*repo, GetTaints()).WillOnce(Return(gpuPool({{"k", "\xff", "NoSchedule"}})));
  makeHandler()->ObjectUpdated(makeNode("worker-0", {}), nullptr);
  EXPECT_EQ(logs.withMessage("failed to marshall a slice of taints").size(), 1u);
  EXPECT_EQ(logs.withMessage("failed to patch node taints").size(), 1u);
}

TEST_F(TaintsHandlerTest, RefreshRuleAndStoreFailure) {
  auto handler = makeHandler();
  auto node = makeNode("worker-0", {});
  EXPECT_CALL(*repo, GetTaints())
      .WillOnce(Return(gpuPool({kGpu})))
      .WillOnce(Return(Error("etcd down")))
      .WillOnce(Return(gpuPool({})));
  ::testing::Sequence seq;
  EXPECT_CALL(*client, Patch(_, _, ::testing::HasSubstr("dedicated")))
      .Times(2)
      .InSequence(seq)
      .WillRepeatedly(Return(std::string("{}")));
  EXPECT_CALL(*client, Patch(_, _, Eq(R"({"spec":{"taints":[]}})")))
      .InSequence(seq)
      .WillOnce(Return(std::string("{}")));

  handler->ObjectUpdated(node, nullptr);  // reads
  clock.advance(std::chrono::seconds(10));
  handler->ObjectUpdated(node, nullptr);  // cached
  clock.advance(std::chrono::milliseconds(1));
  handler->ObjectUpdated(node, nullptr);  // read fails: no patch
  handler->ObjectUpdated(node, nullptr);  // reads again, empty group taints

  auto failed = logs.withMessage("failed to update taints desired state");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "failed to get norvane taints: etcd down");
}

TEST_F(TaintsHandlerTest, IgnoresDeletionsAndObjectsThatAreNoNodes) {
  auto handler = makeHandler();
  handler->ObjectDeleted(makeNode("worker-0", {}));
  handler->ObjectUpdated(std::make_shared<kube::Secret>(), nullptr);
  handler->ObjectCreated(nullptr);
  EXPECT_TRUE(logs.withMessage("get node to check state").empty());
}

}  // namespace
}  // namespace norvane::handler
