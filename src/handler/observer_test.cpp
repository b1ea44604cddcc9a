// What the node handlers tell their observers: the groups of each desired state read, and a
// change only when a patch really changed the node.

#include "handler/observer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "handler/persistent_labels.h"
#include "handler/persistent_taints.h"
#include "handler/test_support.h"

namespace norvane::handler {
namespace {

using ::testing::_;
using ::testing::Return;

// Turns each call into one line of text, so a case can compare whole vectors with its expected
// ones. The lock keeps the Observer rule that implementations are thread-safe.
class RecordingObserver final : public Observer {
 public:
  // The number kept is that of groups, not of nodes: a state with gpu-pool alone gives "labels:1"
  // however many nodes it names.
  void StateRead(Half half, const std::map<std::string, std::size_t>& nodes_by_group) override {
    std::lock_guard lock(mutex);
    reads.push_back(std::string(HalfName(half)) + ":" + std::to_string(nodes_by_group.size()));
  }
  void NodeChanged(const NodeChange& change) override {
    std::lock_guard lock(mutex);
    changes.push_back(std::string(HalfName(change.half)) + " " + change.node + " [" + change.group +
                      "] " + change.summary);
  }
  std::mutex mutex;
  std::vector<std::string> reads;
  std::vector<std::string> changes;
};

// The name has to match the one in the desired states below, or the node would be in no group and
// nothing would be patched.
std::shared_ptr<kube::Node> Worker(kube::StringMap labels, kube::TaintList taints) {
  auto node = std::make_shared<kube::Node>();
  node->APIVersion = "v1";
  node->Kind = "Node";
  node->Metadata.Name = "worker-0";
  node->Metadata.Labels = std::move(labels);
  node->Taints = std::move(taints);
  return node;
}

TEST(ObserverTest, AChangeIsToldOnlyWhenAPatchReallyChangedTheNode) {
  const NodeNames worker{{"worker-0", false}};
  // "_null" asks for the label's removal. On a node with gone=1 this gives "removed gone"; on a
  // node without it there is nothing to tell.
  const LabelsState labels_state = {{"gpu-pool", {{{"tier", "gpu"}, {"gone", "_null"}}, worker}}};
  const TaintsState taints_state = {{"gpu-pool", {{{"dedicated", "gpu", "NoSchedule"}}, worker}}};
  const kube::NodeTaint gpu{"dedicated", "gpu", "NoSchedule", ""};
  const kube::NodeTaint stray{"stray", "", "NoExecute", ""};
  struct Case {
    const char* name;
    std::shared_ptr<kube::Node> node;
    bool patch_fails;
    std::vector<std::string> changes;
  };
  const Case cases[] = {
      {"both halves restored",
       Worker({{"gone", "1"}}, {stray}),
       false,
       {"labels worker-0 [gpu-pool] set tier=gpu; removed gone",
        "taints worker-0 [gpu-pool] added dedicated=gpu:NoSchedule; removed stray:NoExecute"}},
      {"a removal of a missing label and an equal taint list change nothing",
       Worker({{"tier", "gpu"}}, {gpu}),
       false,
       {}},
      {"a failed patch changed nothing", Worker({}, {}), true, {}},
  };
  // Mocks, handlers and observer are new for each case, so reads and changes start empty and the
  // counts below belong to one case.
  for (const Case& c : cases) {
    testing::LogCapture logs;
    auto client = std::make_shared<::testing::NiceMock<testing::MockClient>>();
    auto repo = std::make_shared<::testing::NiceMock<testing::MockRepository>>();
    auto env = testing::PausingEnv();
    auto observer = std::make_shared<RecordingObserver>();
    ON_CALL(*repo, GetLabels()).WillByDefault(Return(labels_state));
    ON_CALL(*repo, GetTaints()).WillByDefault(Return(taints_state));
    // A 403 stands for the failing patch. The node of that case lacks the wanted label and taint,
    // so the empty result comes from the failure and not from an empty diff.
    ON_CALL(*client, Patch(_, _, _))
        .WillByDefault(Return(c.patch_fails ? Result<std::string>(Error("forbidden", 403))
                                            : Result<std::string>(std::string("{}"))));
    auto labels = NewPersistentNodeLabelsHandler(logs.Logger(), client, std::chrono::seconds(10), 1,
                                                 repo, env, {}, {observer});
    auto taints = NewPersistentNodeTaintsHandler(
        logs.Logger(), client, std::chrono::seconds(10), 1, repo,
        nodes::ServiceTaintKeys(std::vector<std::string>{}), env, {}, {observer});
    // The labels handler works from the first object alone, so null will do for the second.
    labels->ObjectUpdated(c.node, nullptr);
    taints->ObjectUpdated(c.node, nullptr);
    EXPECT_EQ(observer->changes, c.changes) << c.name;
    // Reading the state is told whatever becomes of the patch, so this holds for the failing case
    // too.
    EXPECT_EQ(observer->reads, (std::vector<std::string>{"labels:1", "taints:1"})) << c.name;
  }
}

}  // namespace
}  // namespace norvane::handler
