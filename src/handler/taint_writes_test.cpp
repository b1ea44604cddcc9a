// Taint writes against the real API server: the precondition is on the taints alone, so a
// taint list computed from a stale copy never replaces the node's, while a label written
// meanwhile does not stop the write; a refused list is told from a failed test.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cluster/cluster_fixture.h"
#include "handler/own_writes.h"
#include "handler/persistent_labels.h"
#include "handler/persistent_taints.h"
#include "handler/test_support.h"
#include "kube/parse.h"
#include "mocks/forwarding_client.h"

namespace norvane::handler {
namespace {

using nlohmann::json;

// The daemon's client, counting what it sends.
class CountingClient final : public norvane::testing::ForwardingClient {
 public:
  using ForwardingClient::ForwardingClient;
  // The handler's GetNode is counted here too, which the cases that expect one read depend on.
  // Counting comes before forwarding, so calls that the server refuses are included.
  Result<std::string> Get(std::string_view path) override {
    ++gets;
    return ForwardingClient::Get(path);
  }
  Result<std::string> Patch(std::string_view path, kube::PatchType type,
                            std::string_view body) override {
    ++patches;
    return ForwardingClient::Patch(path, type, body);
  }

  std::atomic<int> gets{0};
  std::atomic<int> patches{0};
};

// A store that holds one group, wanting `taints` and `labels` on `node`.
class OneGroup final : public manifests::Repository {
 public:
  // The same single node is listed in both states, so one store can serve the labels handler and
  // the taints handler. Without a labels argument the group wants none.
  OneGroup(const std::string& node, std::vector<Taint> taints,
           std::map<std::string, std::string> labels = {})
      : taints_{{"pool", NodegroupTaintsState{std::move(taints), {{node, false}}}}},
        labels_{{"pool", NodegroupLabelsState{std::move(labels), {{node, false}}}}} {}
  Status ApplyLabels(const std::string&, const std::map<std::string, std::string>&) override {
    // The handlers only read the store here, so a call to either apply method is answered with an
    // error.
    return Error("not used");
  }
  Status ApplyTaints(const std::string&, const std::vector<Taint>&) override {
    return Error("not used");
  }
  Result<LabelsState> GetLabels() override { return labels_; }
  Result<TaintsState> GetTaints() override { return taints_; }

 private:
  const TaintsState taints_;
  const LabelsState labels_;
};

class TaintWritesTest : public ::norvane::testing::ClusterFixture {
 protected:
  TaintWritesTest() : ClusterFixture(DesiredState::kUntouched) {}
};

// Each case stores a node, takes the copy the handler will work from, optionally changes the node
// behind that copy, runs one update and compares the stored taints with the expected ones. The
// counts of reads and patches show which path the write took.
TEST_F(TaintWritesTest, TaintsAreWrittenOnlyOverTheListTheyWereComputedFrom) {
  const json gpu = {{"key", "dedicated"}, {"value", "gpu"}, {"effect", "NoSchedule"}};
  const json old = {{"key", "dedicated"}, {"value", "old"}, {"effect", "NoSchedule"}};
  // Has no value key: the handler writes an empty value, and the taint read back comes without it,
  // so this constant can serve both as input and as expected result.
  const json unschedulable = {{"key", "node.kubernetes.io/unschedulable"},
                              {"effect", "NoSchedule"}};
  const json unreachable = {{"key", "node.kubernetes.io/unreachable"}, {"effect", "NoExecute"}};
  // A merge patch replaces an array as a whole, so callers list every taint the node should have,
  // and null removes the field. The assertion leaves only this lambda, which is why callers wrap
  // it in ASSERT_NO_FATAL_FAILURE.
  auto patch_node = [&](const std::string& node, const json& patch) {
    Result<std::string> patched =
        api_->Patch("/api/v1/nodes/" + node, kube::PatchType::kMerge, patch.dump());
    ASSERT_TRUE(patched.ok()) << patched.error().message();
  };
  struct Case {
    std::string name;
    json taints;  // the node's when it is cached
    std::function<void(const std::string& node)> meanwhile;
    std::vector<Taint> desired;
    json want;  // the node's taints afterwards; null for none
    int patches;
    int gets;
    std::vector<std::string> failures;  // errors of "failed to patch node taints", in part
    bool tainted = true;                // "node has been tainted" logged
    std::size_t sent_again = 0;         // the node changed since its copy: sent again
  };
  // One patch and no read means that the test held at once. Two patches and one read mean that the
  // taints had changed. One patch and one read mean a refusal: the node read again still has the
  // tested list, so nothing more is sent.
  const std::vector<Case> cases = {
      {"node without taints",
       nullptr,
       nullptr,
       {{"dedicated", "gpu", "NoSchedule"}},
       json::array({gpu}),
       1,
       0,
       {}},
      {"node with taints",
       json::array({old, unschedulable}),
       nullptr,
       {{"dedicated", "gpu", "NoSchedule"}},
       json::array({unschedulable, gpu}),
       1,
       0,
       {}},
      {"taints changed by someone else in between",
       json::array({old}),
       [&](const std::string& node) {
         // The copy has only the old taint, so the first patch, which tests for [old], fails. The
         // second is computed from [old, unreachable] and stores [unreachable, gpu].
         patch_node(node, {{"spec", {{"taints", json::array({old, unreachable})}}}});
       },
       {{"dedicated", "gpu", "NoSchedule"}},
       json::array({unreachable, gpu}),
       2,
       1,
       {},
       true,
       1},
      {"labels changed in between",
       json::array({old}),
       [&](const std::string& node) {
         // Changes the node but not its taints, so the test still holds and the first patch goes
         // through.
         patch_node(node, {{"metadata", {{"labels", {{"tier", "batch"}}}}}});
       },
       {{"dedicated", "gpu", "NoSchedule"}},
       json::array({gpu}),
       1,
       0,
       {}},
      {"a list the server refuses",
       json::array({old}),
       nullptr,
       {{"dedicated", "gpu", "Sometimes"}},
       json::array({old}),
       1,
       1,
       {"Unsupported value: \"Sometimes\"", "Unsupported value: \"Sometimes\""},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string node = UniqueNodeName();
    ASSERT_NO_FATAL_FAILURE(Create(
        "/api/v1/nodes", {{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", node}}}}));
    // In place of the not-ready taint the server gives a new node.
    ASSERT_NO_FATAL_FAILURE(patch_node(node, {{"spec", {{"taints", c.taints}}}}));
    // The copy is taken before the meanwhile step; reading it later would give the handler a
    // current node and leave nothing to detect.
    Result<std::string> read = api_->GetNode(node);
    ASSERT_TRUE(read.ok()) << read.error().message();
    Result<std::shared_ptr<const kube::Node>> cached = kube::ParseNode(*read);
    ASSERT_TRUE(cached.ok()) << cached.error().message();
    if (c.meanwhile) {
      ASSERT_NO_FATAL_FAILURE(c.meanwhile(node));
    }

    testing::LogCapture logs;
    // Wrapped only now, so the requests that prepared the node through api_ are not in the counts.
    auto counting = std::make_shared<CountingClient>(api_);
    auto handler = NewPersistentNodeTaintsHandler(logs.Logger(), counting, std::chrono::seconds(10),
                                                  5, std::make_shared<OneGroup>(node, c.desired),
                                                  nodes::ServiceTaintKeys(), testing::PausingEnv());
    handler->ObjectUpdated(*cached, nullptr);

    // If the node has no taints field, value() gives a null, which is how a case would state that
    // none are expected.
    EXPECT_EQ(GetJSON("/api/v1/nodes/" + node)["spec"].value("taints", json()), c.want);
    EXPECT_EQ(counting->patches, c.patches);
    EXPECT_EQ(counting->gets, c.gets);
    const std::vector<json> failures = logs.WithMessage("failed to patch node taints");
    ASSERT_EQ(failures.size(), c.failures.size());
    for (std::size_t i = 0; i < failures.size(); ++i) {
      // Compares a part of the message only, since the server puts more text around it.
      EXPECT_NE(failures[i]["error"].get<std::string>().find(c.failures[i]), std::string::npos)
          << failures[i].dump();
    }
    EXPECT_EQ(logs.WithMessage("node has been tainted").size(), c.tainted ? 1u : 0u);
    EXPECT_EQ(logs.WithMessage("node changed since it was read, sending again").size(),
              c.sent_again);
  }
}

// Both handlers keep the server's answers to their writes, so that a pass on a copy the watch
// has not yet brought up to them can be told.
TEST_F(TaintWritesTest, BothHandlersKeepTheAnswersToTheirWrites) {
  const std::string node = UniqueNodeName();
  ASSERT_NO_FATAL_FAILURE(Create(
      "/api/v1/nodes", {{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", node}}}}));
  // Removes whatever taints the new node was given. The answer to this patch also serves as the
  // copy that both handlers get.
  Result<std::string> cleared =
      api_->Patch("/api/v1/nodes/" + node, kube::PatchType::kMerge, R"({"spec":{"taints":null}})");
  ASSERT_TRUE(cleared.ok()) << cleared.error().message();
  Result<std::shared_ptr<const kube::Node>> cached = kube::ParseNode(*cleared);
  ASSERT_TRUE(cached.ok()) << cached.error().message();

  testing::LogCapture logs;
  auto group =
      std::make_shared<OneGroup>(node, std::vector<Taint>{{"dedicated", "gpu", "NoSchedule"}},
                                 std::map<std::string, std::string>{{"tier", "gpu"}});
  auto env = testing::PausingEnv();
  struct Half {
    std::string name;
    std::shared_ptr<Handler> handler;
  };
  // Shared by both handlers, so the answers to label writes and taint writes are kept in one
  // place.
  auto answers = std::make_shared<OwnWrites>();
  const std::vector<Half> halves = {
      {"labels", NewPersistentNodeLabelsHandler(logs.Logger(), api_, std::chrono::seconds(10), 5,
                                                group, env, {}, {}, answers)},
      {"taints",
       NewPersistentNodeTaintsHandler(logs.Logger(), api_, std::chrono::seconds(10), 5, group,
                                      nodes::ServiceTaintKeys(), env, {}, {}, answers)},
  };
  for (const Half& half : halves) {
    SCOPED_TRACE(half.name);
    // Read again in each round. In the second round this copy already includes the labels write,
    // so it can only be behind because of the taints write.
    Result<std::string> before = api_->GetNode(node);
    ASSERT_TRUE(before.ok()) << before.error().message();
    // The taints handler gets a copy from before the labels write. Its patch tests the taints
    // alone, so that older copy does not stop it.
    half.handler->ObjectUpdated(*cached, nullptr);
    // The copy from before this handler's write is behind; the node as stored now is not.
    EXPECT_TRUE(answers->IsBehind(**kube::ParseNode(*before)));
    Result<std::string> after = api_->GetNode(node);
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_FALSE(answers->IsBehind(**kube::ParseNode(*after)));
  }
  // Both writes must have survived: the label is still there after the taints patch, and the
  // group's taint is the only one on the node.
  const json stored = GetJSON("/api/v1/nodes/" + node);
  EXPECT_EQ(stored["metadata"]["labels"].value("tier", ""), "gpu");
  EXPECT_EQ(stored["spec"]["taints"].size(), 1u);
}

}  // namespace
}  // namespace norvane::handler
