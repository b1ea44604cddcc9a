// What the labels and the taints handler share, run for both: the cached desired state and its
// refresh, store failures, patch retries and giving up, and objects that are no Nodes.

#include "handler/node_state_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "handler/persistent_labels.h"
#include "handler/persistent_taints.h"
#include "handler/test_support.h"

namespace norvane::handler {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using testing::ConflictError;
using testing::ConflictPauses;
using ::testing::Eq;
using testing::LogCapture;
using testing::MockClient;
using testing::MockRepository;
using testing::PausingEnv;
using ::testing::Return;

constexpr char kNodePath[] = "/api/v1/nodes/worker-0";

// The labels handler's half: worker-0's group wants the label a=<value>.
struct LabelsHalf {
  static constexpr kube::PatchType kPatchType = kube::PatchType::kMerge;
  static constexpr char kStoreFailureLine[] = "failed to update labels desired state";
  static constexpr char kStoreError[] = "failed to get norvane labels from storage";
  static constexpr char kPatchFailureLine[] = "failed to patch node labels";
  static constexpr const char* kPatchedLine = nullptr;

  static std::shared_ptr<Handler> Make(log::Logger log, std::shared_ptr<kube::Client> client,
                                       std::chrono::seconds interval, std::int64_t attempts,
                                       std::shared_ptr<manifests::Repository> repo,
                                       std::shared_ptr<Env> env) {
    return NewPersistentNodeLabelsHandler(log, client, interval, attempts, repo, env);
  }
  static auto& ExpectStoreRead(MockRepository& repo) { return EXPECT_CALL(repo, GetLabels()); }
  static LabelsState Wanting(const std::string& value) {
    return {{"gpu-pool", NodegroupLabelsState{{{"a", value}}, {{"worker-0", false}}}}};
  }
  // What worker-0, bare, is patched with first, and after a conflict: the same document.
  static std::string Patch(const std::string& value) {
    return R"({"metadata":{"labels":{"a":")" + value + R"("}}})";
  }
  static std::string PatchAfterConflict(const std::string& value) { return Patch(value); }
  static constexpr int kRereadsPer422 = 0;
  static void ExpectRereads(MockClient&, int) {}
};

// The taints handler's half: worker-0's group wants the taint dedicated=<value>:NoSchedule.
struct TaintsHalf {
  static constexpr kube::PatchType kPatchType = kube::PatchType::kJson;
  static constexpr char kStoreFailureLine[] = "failed to update taints desired state";
  static constexpr char kStoreError[] = "failed to get norvane taints";
  static constexpr char kPatchFailureLine[] = "failed to patch node taints";
  static constexpr const char* kPatchedLine = "node has been tainted";

  static std::shared_ptr<Handler> Make(log::Logger log, std::shared_ptr<kube::Client> client,
                                       std::chrono::seconds interval, std::int64_t attempts,
                                       std::shared_ptr<manifests::Repository> repo,
                                       std::shared_ptr<Env> env) {
    return NewPersistentNodeTaintsHandler(log, client, interval, attempts, repo,
                                          nodes::ServiceTaintKeys(), env);
  }
  static auto& ExpectStoreRead(MockRepository& repo) { return EXPECT_CALL(repo, GetTaints()); }
  static TaintsState Wanting(const std::string& value) {
    return {{"gpu-pool",
             NodegroupTaintsState{{{"dedicated", value, "NoSchedule"}}, {{"worker-0", false}}}}};
  }
  static std::string Patch(const std::string& value) {
    return R"([{"op":"test","path":"/spec/taints","value":null},)"
           R"({"op":"add","path":"/spec/taints","value":[{"key":"dedicated","value":")" +
           value + R"(","effect":"NoSchedule"}]}])";
  }
  // After a conflict the node is read again (see ExpectRereads): still without taints, so the
  // same document goes.
  static std::string PatchAfterConflict(const std::string& value) { return Patch(value); }
  // A 422 is read again too, to tell a failed test from a refused list.
  static constexpr int kRereadsPer422 = 1;
  static void ExpectRereads(MockClient& client, int times) {
    if (times == 0) return;
    EXPECT_CALL(client, Get(Eq(kNodePath)))
        .Times(times)
        .WillRepeatedly(Return(std::string(
            R"({"kind":"Node","apiVersion":"v1","metadata":{"name":"worker-0","resourceVersion":"8"}})")));
  }
};

// worker-0 without labels or taints.
kube::ObjectPtr BareNode() {
  auto node = std::make_shared<kube::Node>();
  node->APIVersion = "v1";
  node->Kind = "Node";
  node->Metadata.Name = "worker-0";
  return node;
}

template <typename Half>
class NodeStateHandlerTest : public testing::HandlerTest<Handler, &Half::Make> {
 protected:
  void VerifyAndClearMocks() {
    ::testing::Mock::VerifyAndClearExpectations(this->client_.get());
    ::testing::Mock::VerifyAndClearExpectations(this->repo_.get());
  }
};

using Halves = ::testing::Types<LabelsHalf, TaintsHalf>;
TYPED_TEST_SUITE(NodeStateHandlerTest, Halves);

TYPED_TEST(NodeStateHandlerTest, ReadsTheStoreOnlyWhenTheCacheIsStrictlyOlderThanTheInterval) {
  using Half = TypeParam;
  auto handler = this->MakeHandler();
  const kube::ObjectPtr node = BareNode();
  Half::ExpectStoreRead(*this->repo_).WillOnce(Return(Half::Wanting("1")));
  EXPECT_CALL(*this->client_, Patch(Eq(kNodePath), Half::kPatchType, Eq(Half::Patch("1"))))
      .Times(2)
      .WillRepeatedly(Return(std::string("{}")));
  handler->ObjectUpdated(node, nullptr);  // the first pass always reads
  this->env_->Advance(10s);
  handler->ObjectUpdated(node, nullptr);  // exactly the interval: cached
  this->VerifyAndClearMocks();

  this->env_->Advance(1ns);
  Half::ExpectStoreRead(*this->repo_).WillOnce(Return(Half::Wanting("2")));
  EXPECT_CALL(*this->client_, Patch(_, _, Eq(Half::Patch("2"))))
      .WillOnce(Return(std::string("{}")));
  handler->ObjectUpdated(node, nullptr);  // just past it: read again, new state used
  this->VerifyAndClearMocks();

  this->env_->SetWallNow(this->env_->WallNow() - 1h);  // the wall clock set back: the cache stays
  EXPECT_CALL(*this->client_, Patch(_, _, Eq(Half::Patch("2"))))
      .WillOnce(Return(std::string("{}")));
  handler->ObjectUpdated(node, nullptr);
}

// A failed read patches nothing, even with a cached state, and is remembered for the
// interval: the passes until then fail the same way without reading the store again.
TYPED_TEST(NodeStateHandlerTest, StoreFailureSendsNoPatchAndIsRememberedForTheInterval) {
  using Half = TypeParam;
  auto handler = this->MakeHandler();
  const kube::ObjectPtr node = BareNode();
  Half::ExpectStoreRead(*this->repo_)
      .WillOnce(Return(Half::Wanting("1")))
      .WillOnce(Return(Error("etcd down")))
      .WillOnce(Return(Half::Wanting("3")));
  ::testing::Sequence seq;
  EXPECT_CALL(*this->client_, Patch(_, _, Eq(Half::Patch("1"))))
      .InSequence(seq)
      .WillOnce(Return(std::string("{}")));
  EXPECT_CALL(*this->client_, Patch(_, _, Eq(Half::Patch("3"))))
      .InSequence(seq)
      .WillOnce(Return(std::string("{}")));

  handler->ObjectUpdated(node, nullptr);
  this->env_->Advance(11s);
  handler->ObjectUpdated(node, nullptr);  // the read fails: no patch from the cached state
  this->env_->Advance(10s);
  handler->ObjectUpdated(node, nullptr);  // within the interval of the failure: not read again
  auto failed = this->logs_.WithMessage(Half::kStoreFailureLine);
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& line : failed) {
    EXPECT_EQ(line["error"], std::string(Half::kStoreError) + ": etcd down");
    EXPECT_EQ(line["level"], "error");
  }

  this->env_->Advance(1ns);
  handler->ObjectUpdated(node, nullptr);  // past it: read again, and the new state is used
}

TYPED_TEST(NodeStateHandlerTest, ConflictOnEveryAttemptSendsExactlyAttemptsPatches) {
  using Half = TypeParam;
  Half::ExpectStoreRead(*this->repo_).WillOnce(Return(Half::Wanting("1")));
  std::vector<std::string> bodies;
  EXPECT_CALL(*this->client_, Patch(Eq(kNodePath), Half::kPatchType, _))
      .Times(3)
      .WillRepeatedly([&](std::string_view, kube::PatchType, std::string_view body) {
        bodies.emplace_back(body);
        return Result<std::string>(ConflictError());
      });
  Half::ExpectRereads(*this->client_, 2);  // before each further attempt, not after the last

  this->MakeHandler(3)->ObjectUpdated(BareNode(), nullptr);

  EXPECT_EQ(this->env_->Pauses(), ConflictPauses(3));
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], Half::Patch("1"));
  EXPECT_EQ(bodies[1], Half::PatchAfterConflict("1"));
  EXPECT_EQ(bodies[2], bodies[1]);
  auto failures = this->logs_.WithMessage(Half::kPatchFailureLine);
  ASSERT_EQ(failures.size(), 4u);  // one per send, then one with the node
  EXPECT_FALSE(failures[0].contains("node"));
  EXPECT_EQ(failures[3]["node"], "worker-0");
  EXPECT_EQ(failures[3]["error"], ConflictError().message());
  if (Half::kPatchedLine != nullptr) {
    EXPECT_TRUE(this->logs_.WithMessage(Half::kPatchedLine).empty());
  }
}

// What the client of a term of leadership that has ended answers a write.
Error Withheld() { return Error::Wrap("PATCH /api/v1/nodes/worker-0", kube::errNotLeader); }

TYPED_TEST(NodeStateHandlerTest, PatchRetries) {
  using Half = TypeParam;
  struct Case {
    std::string name;
    std::vector<Result<std::string>> answers;
    std::size_t pauses;
    std::size_t failure_lines;
    int refused_as_invalid = 0;  // 422 answers
  };
  const std::vector<Case> cases = {
      {"success at once", {std::string("{}")}, 0, 0},
      {"conflict then success", {ConflictError(), std::string("{}")}, 1, 1},
      {"other error stops at once", {Error("nodes \"worker-0\" not found", 404)}, 0, 2},
      {"invalid stops at once", {Error("Node \"worker-0\" is invalid", 422)}, 0, 2, 1},
      {"conflict then other error", {ConflictError(), Error("forbidden", 403)}, 1, 3},
      // Work of a term of leadership that has ended: its refused write is no failure.
      {"withheld, this host no longer leads", {Withheld()}, 0, 0},
      {"conflict then withheld", {ConflictError(), Withheld()}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture case_logs;
    auto case_env = PausingEnv();
    auto handler = Half::Make(case_logs.Logger(), this->client_, 10s, 5, this->repo_, case_env);
    Half::ExpectStoreRead(*this->repo_).WillOnce(Return(Half::Wanting("1")));
    ::testing::Sequence seq;
    for (const auto& answer : c.answers) {
      EXPECT_CALL(*this->client_, Patch(_, _, _)).InSequence(seq).WillOnce(Return(answer));
    }
    Half::ExpectRereads(*this->client_,
                        static_cast<int>(c.pauses) + c.refused_as_invalid * Half::kRereadsPer422);
    handler->ObjectUpdated(BareNode(), nullptr);
    EXPECT_EQ(case_env->Pauses(), ConflictPauses(c.pauses));
    auto failures = case_logs.WithMessage(Half::kPatchFailureLine);
    ASSERT_EQ(failures.size(), c.failure_lines);
    if (!c.answers.back().ok() && !kube::IsNotLeader(c.answers.back().error())) {
      EXPECT_EQ(failures.back()["node"], "worker-0");
      EXPECT_EQ(failures.back()["error"], c.answers.back().error().message());
    }
    this->VerifyAndClearMocks();
  }
}

TYPED_TEST(NodeStateHandlerTest, IgnoresDeletionsAndObjectsThatAreNoNodes) {
  auto handler = this->MakeHandler();
  auto secret = std::make_shared<kube::Secret>();
  secret->Metadata.Name = "worker-0";
  handler->ObjectDeleted(BareNode());
  handler->ObjectUpdated(secret, nullptr);
  handler->ObjectCreated(secret);
  handler->ObjectUpdated(nullptr, BareNode());
  handler->ObjectCreated(nullptr);
  EXPECT_TRUE(this->logs_.WithMessage("get node to check state").empty());
}

}  // namespace
}  // namespace norvane::handler
