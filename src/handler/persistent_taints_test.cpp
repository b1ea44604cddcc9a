/*
 * Runs the taints handler against a mocked client and repository and compares the exact JSON Patch
 * documents, log lines and pauses. MakeNode stands for the cached copy given to the handler,
 * NodeJson for what a fresh read returns, and GpuPool for the desired state. Most update calls are
 * given a null new object, since the handler reads the old one only. Tests that loop over cases
 * verify and clear the mocks at the end of each round, so that expectations of one case cannot
 * satisfy the next.
 */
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
using testing::ConflictError;
using testing::ConflictPauses;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Return;

const Taint kUnschedulable{"node.kubernetes.io/unschedulable", "", "NoSchedule"};
const Taint kGpu{"dedicated", "gpu", "NoSchedule"};

TEST(FormatTaintsTest, GoSliceTextForm) {
  // The empty value keeps its place, which leaves two spaces between maintenance and NoExecute.
  EXPECT_EQ(FormatTaints({kGpu, {"maintenance", "", "NoExecute"}}),
            "[{dedicated gpu NoSchedule} {maintenance  NoExecute}]");
  EXPECT_EQ(FormatTaints({}), "[]");
}

// The fourth field of each taint is its timeAdded. Left empty, it does not appear in the JSON that
// the tests expect.
std::shared_ptr<kube::Node> MakeNode(std::string name, std::vector<kube::NodeTaint> taints,
                                     std::string resource_version = "") {
  auto node = std::make_shared<kube::Node>();
  node->APIVersion = "v1";
  node->Kind = "Node";
  node->Metadata.Name = std::move(name);
  node->Metadata.ResourceVersion = std::move(resource_version);
  node->Taints = std::move(taints);
  return node;
}

// worker-0 as the API server returns it: at `resource_version`, with `taints` (JSON array).
std::string NodeJson(const std::string& resource_version, const std::string& taints) {
  // The first literal ends with an opening quote and the second starts with the closing one, so
  // resource_version ends up as a JSON string, while taints is inserted as raw JSON.
  return R"({"kind":"Node","apiVersion":"v1","metadata":{"name":"worker-0","resourceVersion":")" +
         resource_version + R"("},"spec":{"taints":)" + taints + "}}";
}

// The JSON Patch that tests the node's taints for `tested` and writes `taints` (JSON arrays).
std::string TaintsJsonPatch(const std::string& tested, const std::string& taints) {
  // In JSON Patch, add on an object member that already exists replaces it, so the same two
  // operations serve a node with taints and one without. If the test fails, the add is not applied
  // either.
  return R"([{"op":"test","path":"/spec/taints","value":)" + tested +
         R"(},{"op":"add","path":"/spec/taints","value":)" + taints + "}]";
}

// Only worker-0 belongs to the group; a node of any other name is in no group and has no desired
// taints.
TaintsState GpuPool(std::vector<Taint> taints) {
  return {{"gpu-pool", NodegroupTaintsState{std::move(taints), {{"worker-0", false}}}}};
}

// A handler that also keeps the configured key "example.com/protected".
std::shared_ptr<PersistentNodeTaintsHandler> NewHandler(
    ::norvane::log::Logger log, std::shared_ptr<kube::Client> cs, std::chrono::seconds interval,
    std::int64_t attempts, std::shared_ptr<manifests::Repository> repo, std::shared_ptr<Env> env) {
  return NewPersistentNodeTaintsHandler(
      std::move(log), std::move(cs), interval, attempts, std::move(repo),
      nodes::ServiceTaintKeys({"example.com/protected"}), std::move(env));
}

using TaintsHandlerTest = testing::HandlerTest<PersistentNodeTaintsHandler, &NewHandler>;

// Of the node's two taints, "old" is neither a service taint nor desired and is dropped, while the
// unschedulable one is kept and comes before the group's taint. The two halves of the document
// differ in form: the tested list omits the empty value and carries timeAdded, the written list
// has an empty value and no timeAdded.
TEST_F(TaintsHandlerTest, ReplacesTheListWithServiceTaintsAndGroupTaints) {
  EXPECT_CALL(*repo_, GetTaints()).WillOnce(Return(GpuPool({kGpu})));
  EXPECT_CALL(
      *client_,
      Patch(Eq("/api/v1/nodes/worker-0"), kube::PatchType::kJson,
            Eq(TaintsJsonPatch(
                R"([{"key":"old","value":"x","effect":"NoExecute"},)"
                R"({"key":"node.kubernetes.io/unschedulable","effect":"NoSchedule",)"
                R"("timeAdded":"2026-01-02T03:04:05Z"}])",
                R"([{"key":"node.kubernetes.io/unschedulable","value":"","effect":"NoSchedule"},)"
                R"({"key":"dedicated","value":"gpu","effect":"NoSchedule"}])"))))
      .WillOnce(Return(std::string("{}")));

  MakeHandler()->ObjectCreated(MakeNode("worker-0", {{"old", "x", "NoExecute", ""},
                                                     {"node.kubernetes.io/unschedulable", "",
                                                      "NoSchedule", "2026-01-02T03:04:05Z"}}));

  auto current = logs_.WithMessage("current node taints");
  ASSERT_EQ(current.size(), 1u);
  // The debug line shows the node's list as it was before the pass, in the same form that the
  // patch tests for.
  EXPECT_EQ(
      current[0]["taints"],
      R"([{"key":"old","value":"x","effect":"NoExecute"},)"
      R"({"key":"node.kubernetes.io/unschedulable","effect":"NoSchedule","timeAdded":"2026-01-02T03:04:05Z"}])");
  auto added = logs_.WithMessage("taints to be added");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]["node"], "worker-0");
  EXPECT_EQ(added[0]["taints"],
            "[{node.kubernetes.io/unschedulable  NoSchedule} {dedicated gpu NoSchedule}]");
  auto tainted = logs_.WithMessage("node has been tainted");
  ASSERT_EQ(tainted.size(), 1u);
  EXPECT_EQ(tainted[0]["node"], "worker-0");
  EXPECT_EQ(logs_.WithMessage("started setting taints on created node").size(), 1u);
  EXPECT_EQ(logs_.WithMessage("finished setting taints on created node").size(), 1u);
}

// The debug line carries the rendered taints; without it they are only checked. Either
// way a failure is reported and the pass goes on.
TEST_F(TaintsHandlerTest, UnrenderableTaintsAreReportedAtEveryLevel) {
  // Each of the two rounds builds its own handler, which loads the desired state once for both of
  // its updates: two loads and four patches in all.
  EXPECT_CALL(*repo_, GetTaints()).Times(2).WillRepeatedly(Return(GpuPool({kGpu})));
  EXPECT_CALL(*client_, Patch(_, _, _)).Times(4).WillRepeatedly(Return(std::string("{}")));
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug);
    LogCapture logs(debug);
    auto handler = NewHandler(logs.Logger(), client_, std::chrono::seconds(10), 5, repo_, env_);
    // 0xC3 starts a two-byte UTF-8 sequence, and the string ends right after it. The value is "a"
    // followed by that byte, so the error names index 1, counted from zero.
    handler->ObjectUpdated(MakeNode("worker-0", {{"k", "a\xc3", "NoSchedule", ""}}), nullptr);
    handler->ObjectUpdated(MakeNode("worker-1", {{"k", "v", "NoSchedule", ""}}), nullptr);

    auto failed = logs.WithMessage("failed to marshal taints map");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["error"], "invalid UTF-8 byte at index 1: 0xC3");
    auto current = logs.WithMessage("current node taints");
    if (debug) {
      ASSERT_EQ(current.size(), 2u);
      // When rendering fails the debug line is still written, with an empty text in place of the
      // list.
      EXPECT_EQ(current[0]["taints"], "");
      EXPECT_EQ(current[1]["taints"], R"([{"key":"k","value":"v","effect":"NoSchedule"}])");
    } else {
      EXPECT_TRUE(current.empty());
    }
    // Both nodes are patched in either round: the text that could not be rendered is for the log
    // only and does not hold up the write.
    EXPECT_EQ(logs.WithMessage("node has been tainted").size(), 2u);
  }
}

// The node already has exactly the desired list, and yet each pass sends a patch. The single
// expected GetTaints call also shows that the second pass reuses the state loaded by the first,
// because a second load would break WillOnce.
TEST_F(TaintsHandlerTest, PatchesEveryPassEvenWhenNothingChanges) {
  EXPECT_CALL(*repo_, GetTaints()).WillOnce(Return(GpuPool({kGpu})));
  EXPECT_CALL(*client_, Patch(_, _, _)).Times(2).WillRepeatedly(Return(std::string("{}")));
  auto handler = MakeHandler();
  auto node = MakeNode("worker-0", {{"dedicated", "gpu", "NoSchedule", ""}});
  handler->ObjectUpdated(node, nullptr);
  handler->ObjectUpdated(node, nullptr);
  EXPECT_EQ(logs_.WithMessage("taints to be added").size(), 2u);
  EXPECT_EQ(logs_.WithMessage("node has been tainted").size(), 2u);
  // These lines frame the creation path only; an update goes straight to the pass.
  EXPECT_TRUE(logs_.WithMessage("started setting taints on created node").empty());
}

TEST_F(TaintsHandlerTest, NodeInNoGroupIsStrippedToItsServiceTaints) {
  struct Case {
    std::string name;
    TaintsState state;
  };
  // Two ways for the group lookup to find nothing: there are no groups, or the only group lists
  // just worker-9. Both leave the desired list empty, so "dedicated" goes although another group
  // wants that very taint.
  const std::vector<Case> cases = {
      {"empty desired state", {}},
      {"other group", {{"g", NodegroupTaintsState{{kGpu}, {{"worker-9", false}}}}}},
  };
  for (const Case& c : cases) {
    // A new handler for each case, because one that had already loaded its state could go on using
    // it and never call GetTaints for the next case.
    auto handler = MakeHandler();
    EXPECT_CALL(*repo_, GetTaints()).WillOnce(Return(c.state));
    EXPECT_CALL(
        *client_,
        Patch(
            _, _,
            Eq(TaintsJsonPatch(
                R"([{"key":"dedicated","value":"gpu","effect":"NoSchedule"},)"
                R"({"key":"node.kubernetes.io/unschedulable","effect":"NoSchedule"}])",
                R"([{"key":"node.kubernetes.io/unschedulable","value":"","effect":"NoSchedule"}])"))))
        .WillOnce(Return(std::string("{}")));
    handler->ObjectUpdated(
        MakeNode("worker-0", {{"dedicated", "gpu", "NoSchedule", ""},
                              {"node.kubernetes.io/unschedulable", "", "NoSchedule", ""}}),
        nullptr);
    ::testing::Mock::VerifyAndClearExpectations(client_.get());
    ::testing::Mock::VerifyAndClearExpectations(repo_.get());
  }
}

// The taints that the node lifecycle, the cloud provider, the cluster autoscaler and the
// configuration own stay on a node in no group, in the node's order and with their values.
TEST_F(TaintsHandlerTest, NodeInNoGroupKeepsEveryProtectedTaint) {
  // Seven taints go in and five come out: "dedicated" and "example.com/other" are dropped.
  // EndsWith checks the written list alone, leaving the tested list, which still has all seven,
  // out of the comparison.
  EXPECT_CALL(*repo_, GetTaints()).WillOnce(Return(TaintsState{}));
  EXPECT_CALL(
      *client_,
      Patch(
          _, _,
          EndsWith(
              R"("value":[)"
              R"({"key":"ToBeDeletedByClusterAutoscaler","value":"1765772628","effect":"NoSchedule"},)"
              R"({"key":"node.kubernetes.io/pid-pressure","value":"","effect":"NoSchedule"},)"
              R"({"key":"example.com/protected","value":"x","effect":"NoExecute"},)"
              R"({"key":"node.cloudprovider.kubernetes.io/shutdown","value":"","effect":"NoSchedule"},)"
              R"({"key":"DeletionCandidateOfClusterAutoscaler","value":"1765772600","effect":"PreferNoSchedule"}]}])")))
      .WillOnce(Return(std::string("{}")));
  MakeHandler()->ObjectUpdated(
      MakeNode("worker-0",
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
  EXPECT_CALL(*repo_, GetTaints()).WillOnce(Return(TaintsState{}));
  // A node with no taints is tested for null, while the equally empty list to write is sent as [].
  // The patch goes out even though there is nothing to add or remove.
  EXPECT_CALL(*client_, Patch(_, _, Eq(TaintsJsonPatch("null", "[]"))))
      .WillOnce(Return(std::string("{}")));
  MakeHandler()->ObjectUpdated(MakeNode("worker-0", {}), nullptr);
  auto current = logs_.WithMessage("current node taints");
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0]["taints"], "null");
  EXPECT_EQ(logs_.WithMessage("taints to be added")[0]["taints"], "[]");
}

// A resync of a copy cached before the API server went away must not drop the service taints
// the node got meanwhile: the patch tests the copy's taints, and when they are no longer the
// node's (the test fails: a 422 naming nothing) the node is read again, which is no failure
// of the write. A conflict reads it again too, after its pause, and is logged as a failure.
TEST_F(TaintsHandlerTest, StaleCopyIsReadAgainAndKeepsTheServiceTaintsOfTheNode) {
  struct Case {
    std::string name;
    Error refused;
    // Empty for the failed test, after which the new document is sent without waiting.
    std::vector<Env::Duration> pauses;
    std::vector<std::string> failures;  // errors of the lines for the refused send
    std::size_t sent_again;             // info lines that say the node changed
  };
  // Both refusals lead to one read and one more send, but they are reported differently. The
  // failed test costs no pause and no failure line and gives one info line; the conflict costs one
  // pause and one failure line, and no info line.
  const std::vector<Case> cases = {
      {"failed test",
       Error("the server rejected our request due to an error in our request", 422),
       {},
       {},
       1},
      {"conflict", ConflictError(), ConflictPauses(1), {ConflictError().message()}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture case_logs;
    // One environment per case, so that Pauses() holds the waits of this case alone.
    auto env = testing::PausingEnv();
    auto handler = NewHandler(case_logs.Logger(), client_, std::chrono::seconds(10), 5, repo_, env);
    EXPECT_CALL(*repo_, GetTaints()).WillOnce(Return(GpuPool({kGpu})));
    ::testing::Sequence seq;
    // The first document is computed from the cached copy: it tests for dedicated=old and would
    // write dedicated=gpu alone. The shared sequence makes the order patch, read, patch part of
    // the test.
    EXPECT_CALL(
        *client_,
        Patch(Eq("/api/v1/nodes/worker-0"), kube::PatchType::kJson,
              Eq(TaintsJsonPatch(R"([{"key":"dedicated","value":"old","effect":"NoSchedule"}])",
                                 R"([{"key":"dedicated","value":"gpu","effect":"NoSchedule"}])"))))
        .InSequence(seq)
        .WillOnce(Return(Result<std::string>(c.refused)));
    // What the node has by now: the taint from the copy plus an unreachable taint that the copy
    // lacks.
    const std::string fresh = R"([{"key":"dedicated","value":"old","effect":"NoSchedule"},)"
                              R"({"key":"node.kubernetes.io/unreachable","effect":"NoExecute",)"
                              R"("timeAdded":"2026-12-15T10:00:00Z"}])";
    EXPECT_CALL(*client_, Get(Eq("/api/v1/nodes/worker-0")))
        .InSequence(seq)
        .WillOnce(Return(NodeJson("7", fresh)));
    // The second document must test for the list just read, timeAdded included, and write a list
    // computed from it. Sending the first list again would have removed the unreachable taint.
    EXPECT_CALL(
        *client_,
        Patch(Eq("/api/v1/nodes/worker-0"), kube::PatchType::kJson,
              Eq(TaintsJsonPatch(
                  fresh,
                  R"([{"key":"node.kubernetes.io/unreachable","value":"","effect":"NoExecute"},)"
                  R"({"key":"dedicated","value":"gpu","effect":"NoSchedule"}])"))))
        .InSequence(seq)
        .WillOnce(Return(std::string("{}")));

    handler->ObjectUpdated(MakeNode("worker-0", {{"dedicated", "old", "NoSchedule", ""}}, "5"),
                           nullptr);

    EXPECT_EQ(env->Pauses(), c.pauses);
    auto failures = case_logs.WithMessage("failed to patch node taints");
    ASSERT_EQ(failures.size(), c.failures.size());
    // The index is valid for both vectors only because the sizes were asserted equal just above.
    for (std::size_t i = 0; i < failures.size(); ++i) {
      EXPECT_EQ(failures[i]["error"], c.failures[i]);
    }
    auto sent_again = case_logs.WithMessage("node changed since it was read, sending again");
    ASSERT_EQ(sent_again.size(), c.sent_again);
    for (const auto& line : sent_again) {
      EXPECT_EQ(line["level"], "info");
      EXPECT_EQ(line["node"], "worker-0");
    }
    // The refused send leaves no such line; one pass gives one, however many documents it took.
    EXPECT_EQ(case_logs.WithMessage("node has been tainted").size(), 1u);
    ::testing::Mock::VerifyAndClearExpectations(client_.get());
    ::testing::Mock::VerifyAndClearExpectations(repo_.get());
  }
}

TEST_F(TaintsHandlerTest, FailedRereadAfterAConflictEndsThePass) {
  struct Case {
    std::string name;
    Result<std::string> got;
    std::string error;  // logged with the node
  };
  // The two cases fail at different steps of the second read. In the first the GET itself returns
  // an error; in the second it succeeds with valid JSON, and parsing rejects it because metadata
  // is an array.
  const std::vector<Case> cases = {
      {"node gone", Error("nodes \"worker-0\" not found", 404), "nodes \"worker-0\" not found"},
      {"not a node", std::string(R"({"metadata":[]})"), "decode node: metadata: must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture case_logs;
    auto handler =
        NewHandler(case_logs.Logger(), client_, std::chrono::seconds(10), 5, repo_, env_);
    EXPECT_CALL(*repo_, GetTaints()).WillOnce(Return(GpuPool({kGpu})));
    // Patch is expected exactly once: without a fresh list there is no document to send, although
    // attempts are left.
    EXPECT_CALL(*client_, Patch(_, _, _)).WillOnce(Return(Result<std::string>(ConflictError())));
    EXPECT_CALL(*client_, Get(_)).WillOnce(Return(c.got));
    handler->ObjectUpdated(MakeNode("worker-0", {}, "5"), nullptr);
    auto failures = case_logs.WithMessage("failed to patch node taints");
    // The last of the three lines is written by persistTaints with the error of the read; the two
    // before it come from inside the retry call.
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_EQ(failures[2]["node"], "worker-0");
    EXPECT_EQ(failures[2]["error"], c.error);
    EXPECT_TRUE(case_logs.WithMessage("node has been tainted").empty());
    ::testing::Mock::VerifyAndClearExpectations(client_.get());
    ::testing::Mock::VerifyAndClearExpectations(repo_.get());
  }
}

// Desired effects are sent as stored: the API server is the one to reject a bad one. Its 422
// is told from a failed test by the node read again, whose taints are still the tested ones.
TEST_F(TaintsHandlerTest, DesiredEffectsAreSentAsStored) {
  EXPECT_CALL(*repo_, GetTaints()).WillOnce(Return(GpuPool({{"k", "v", "Sometimes"}})));
  EXPECT_CALL(*client_, Patch(_, _, HasSubstr(R"({"key":"k","value":"v","effect":"Sometimes"})")))
      .WillOnce(Return(Result<std::string>(Error("Node \"worker-0\" is invalid", 422))));
  // The same key, value and effect that the patch tested for, so the test cannot have been what
  // failed. The 422 is then taken as a refusal of the list, and the document is not sent again.
  EXPECT_CALL(*client_, Get(Eq("/api/v1/nodes/worker-0")))
      .WillOnce(Return(NodeJson("5", R"([{"key":"k","value":"v","effect":"NoSchedule"}])")));
  MakeHandler()->ObjectUpdated(MakeNode("worker-0", {{"k", "v", "NoSchedule", ""}}), nullptr);
  auto failures = logs_.WithMessage("failed to patch node taints");
  // One line for the refused send and one from persistTaints when the pass ends. Both are expected
  // even though there was only one send.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[1]["error"], "Node \"worker-0\" is invalid");
  EXPECT_TRUE(env_->Pauses().empty());
}

TEST_F(TaintsHandlerTest, UnencodableTaintsAreNotSent) {
  // The byte 0xFF cannot occur in UTF-8, so building the document fails. Here the bad text is in
  // the desired list, which has to be written, not just shown in a log line.
  EXPECT_CALL(*repo_, GetTaints()).WillOnce(Return(GpuPool({{"k", "\xff", "NoSchedule"}})));
  MakeHandler()->ObjectUpdated(MakeNode("worker-0", {}), nullptr);
  // The first message comes from patchNodeTaints, which returns before anything is sent; the
  // second comes from persistTaints, which receives that error.
  EXPECT_EQ(logs_.WithMessage("failed to marshall a slice of taints").size(), 1u);
  EXPECT_EQ(logs_.WithMessage("failed to patch node taints").size(), 1u);
}

}  // namespace
}  // namespace norvane::handler
