// The Apply operations of both stores against the API server: they differ only in their
// error texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "cluster/cluster_fixture.h"
#include "manifests/configmap_repository.h"
#include "manifests/kv_repository.h"
#include "mocks/forwarding_client.h"

namespace norvane::manifests {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;
using Json = nlohmann::json;

constexpr char kNodes[] = "/api/v1/nodes";
constexpr char kConfiguredKey[] = "node-role.kubernetes.io/control-plane";
// Holds just the control-plane key, yet the tests also expect node.kubernetes.io/unreachable to
// survive, so a configured key and a built-in one are both covered.
const nodes::ServiceTaintKeys kServiceTaintKeys({kConfiguredKey});

// One parameter of the suite: how to build a store's repository over a given client, and the error
// texts expected from it. The get and update texts are prefixes ending in ": ", with the server's
// message after them; the prepare text is the whole message.
struct Store {
  std::string name;
  std::function<std::unique_ptr<Repository>(std::shared_ptr<kube::Client>)> make;
  // Error texts by node name (and, for the conversion, the effect's error).
  std::function<std::string(const std::string&)> get_failed;
  std::function<std::string(const std::string&)> prepare_failed;
  std::function<std::string(const std::string&)> update_failed;
};

const Store kStores[] = {
    {"configMap",
     [](std::shared_ptr<kube::Client> k8s) {
       // ApplyTaints stamps new taints with this environment's wall time, so the tests check the
       // form of a time and not a fixed value.
       return std::make_unique<ConfigMapRepository>(std::move(k8s), kServiceTaintKeys, RealEnv());
     },
     [](const std::string& node) { return "failed to get node " + node + ": "; },
     [](const std::string& cause) { return "prepare taints failed: " + cause; },
     [](const std::string& node) { return "update taints on node " + node + " failed: "; }},
    {"kv",
     [](std::shared_ptr<kube::Client> k8s) {
       // The Apply operations use the Kubernetes client and not the key-value store, so a null
       // store is enough here. GetLabels or GetTaints on this repository would dereference it.
       return std::make_unique<KeyValueRepository>(nullptr, std::move(k8s), "c-42",
                                                   kServiceTaintKeys, RealEnv());
     },
     [](const std::string&) { return std::string("cannot get node via kube api: "); },
     [](const std::string& cause) { return cause; },
     [](const std::string&) { return std::string("node update failed: "); }},
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of Store.
void PrintTo(const Store& store, std::ostream* os) { *os << store.name; }

// Forwards to the real client, but changes the node right after the first read of it, so
// that what was read is stale by the time it is written back.
class ChangeAfterFirstRead : public norvane::testing::ForwardingClient {
 public:
  using ForwardingClient::ForwardingClient;
  // The node is read before the patch and returned after it, so the caller holds a resourceVersion
  // that the server has already moved past.
  Result<std::string> Get(std::string_view path) override {
    Result<std::string> got = Inner().Get(path);
    // Only the first read is followed by a change. A retry that read the node again would get a
    // current copy and succeed, so an expected failure also shows that there was no retry.
    if (!changed_) {
      changed_ = true;
      // The merge patch names one label and nothing else, which leaves the taints as they were for
      // a later comparison.
      Result<std::string> patched = Inner().Patch(path, kube::PatchType::kMerge,
                                                  R"({"metadata":{"labels":{"touched":"yes"}}})");
      EXPECT_TRUE(patched.ok()) << patched.error().message();
    }
    return got;
  }

 private:
  bool changed_ = false;
};

class ApplyTest : public ::norvane::testing::ClusterFixture,
                  public ::testing::WithParamInterface<Store> {
 protected:
  ApplyTest() : ClusterFixture(DesiredState::kUntouched) {}
  void SetUp() override {
    ClusterFixture::SetUp();
    // Skips and fatal failures leave only the function they occur in, so the base SetUp comes back
    // here in those cases too, and api_ may not be usable.
    if (IsSkipped() || HasFatalFailure()) return;
    repository_ = GetParam().make(api_);
  }

  // A node with a bit of everything: labels, annotations with non-ASCII text, spec fields,
  // service taints (built-in and configured), another taint and a status.
  std::string CreateNode() {
    const std::string name = UniqueNodeName();
    Create(kNodes, Json::parse(R"({
      "apiVersion": "v1", "kind": "Node",
      "metadata": {"name": ")" +
                               name + R"(",
        "labels": {"keep": "1", "gone": "x", "change": "old", "retired": "y",
          "kubernetes.io/hostname": "worker"},
        "annotations": {"note": "caf\u00e9 \u2603", "empty": ""}},
      "spec": {"podCIDR": "10.9.0.0/24", "podCIDRs": ["10.9.0.0/24"],
        "providerID": "test://node", "unschedulable": true,
        "taints": [
          {"key": "node.kubernetes.io/unreachable", "effect": "NoExecute",
           "timeAdded": "2020-01-02T03:04:05Z"},
          {"key": "node-role.kubernetes.io/control-plane", "effect": "NoSchedule"},
          {"key": "old", "value": "v", "effect": "NoSchedule"}]},
      "status": {"capacity": {"cpu": "4", "memory": "8Gi"},
        "addresses": [{"type": "InternalIP", "address": "10.9.0.1"}]}
    })"));
    return name;
  }

  Json GetNode(const std::string& name) { return GetJSON(std::string(kNodes) + "/" + name); }

  std::unique_ptr<Repository> repository_;
};

// The node without what an update changes by itself and the taints it replaces.
Json WithoutUpdatedParts(Json node) {
  // The server assigns a new resourceVersion on a write and keeps track of field writers in
  // managedFields, so both can differ although the update kept every other field.
  node["metadata"].erase("resourceVersion");
  node["metadata"].erase("managedFields");
  node["spec"].erase("taints");
  return node;
}

// As the labels handler: "_null" removes, service labels are never touched.
TEST_P(ApplyTest, ApplyLabelsSetsChangesAndRemoves) {
  const std::string node = CreateNode();
  // A fatal failure inside CreateNode ends only the helper, which may still hand back a name, so
  // each test stops itself before it works on a node that was not created.
  ASSERT_FALSE(HasFatalFailure());
  // Both "null" and "_null" have to remove a label, so gone and retired disappear. Of the two
  // service labels, hostname keeps worker instead of taking other.
  Status applied = repository_->ApplyLabels(node, {{"new", "v"},
                                                   {"change", "new"},
                                                   {"gone", "null"},
                                                   {"retired", "_null"},
                                                   {"kubernetes.io/hostname", "other"},
                                                   {"kubernetes.io/os", "_null"}});
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  // The whole label object is compared, so a removal that stored the text "null" as a value would
  // fail as well.
  const Json labels = GetNode(node)["metadata"]["labels"];
  EXPECT_EQ(
      labels,
      Json({{"keep", "1"}, {"new", "v"}, {"change", "new"}, {"kubernetes.io/hostname", "worker"}}));

  // An empty map sends an empty label object, which changes nothing.
  const Json before = GetNode(node);
  applied = repository_->ApplyLabels(node, {});
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  // Equality covers resourceVersion too, so the empty patch must not even produce a new version of
  // the node.
  EXPECT_EQ(GetNode(node), before);
}

TEST_P(ApplyTest, ApplyLabelsOnMissingNode) {
  Status applied = repository_->ApplyLabels(UniqueNodeName(), {{"a", "b"}});
  ASSERT_FALSE(applied.ok());
  EXPECT_THAT(applied.error().message(), StartsWith("failed to patch node labels: "));
  // The HTTP status has to stay readable through the added error context.
  EXPECT_EQ(applied.error().http_status(), 404);
}

// The node's service taints as they were (admission may have added not-ready), in its order.
Json ServiceTaints(const Json& node) {
  // In the node from CreateNode only "old" is not a service taint, so leaving out that one key is
  // enough.
  Json kept = Json::array();
  for (const Json& taint : node["spec"]["taints"]) {
    if (taint["key"] != "old") kept.push_back(taint);
  }
  return kept;
}

// As the taints handler: the node's service taints stay exactly as they are, then the stored
// ones; every other taint goes.
TEST_P(ApplyTest, ApplyTaintsKeepsServiceTaintsReplacesTheRestAndEveryOtherField) {
  const std::string node = CreateNode();
  ASSERT_FALSE(HasFatalFailure());
  const Json before = GetNode(node);
  const Json service = ServiceTaints(before);
  // CreateNode stores two service taints; with fewer, the comparisons below would show little.
  ASSERT_GE(service.size(), 2u) << before;

  Status applied =
      repository_->ApplyTaints(node, {{"dedicated", "gpu", "NoSchedule"},
                                      {"maintenance", "", "NoExecute"},
                                      {"node.kubernetes.io/unreachable", "", "NoSchedule"},
                                      {kConfiguredKey, "x", "NoExecute"}});
  ASSERT_TRUE(applied.ok()) << applied.error().message();

  const Json after = GetNode(node);
  Json taints = after["spec"]["taints"];
  // Four taints were applied but only dedicated and maintenance are added. The other two have
  // service keys and are dropped, even though their effects differ from those on the node. Two
  // service taints thus give a list of 4.
  ASSERT_EQ(taints.size(), service.size() + 2) << taints;
  // The kept taints come first and are compared whole, so the old timeAdded of the unreachable
  // taint must survive.
  EXPECT_EQ(Json(std::vector<Json>(taints.begin(), taints.begin() + service.size())), service);
  taints.erase(taints.begin(), taints.begin() + service.size());
  // The time of the first added taint becomes the expected value for both, so one call must give
  // all its new taints the same time.
  const Json time_added = taints[0]["timeAdded"];
  ASSERT_TRUE(time_added.is_string()) << taints;
  EXPECT_THAT(time_added.get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  // An applied taint with an empty value is expected without a "value" member, as maintenance
  // shows.
  EXPECT_EQ(taints, Json::parse(R"([
      {"key": "dedicated", "value": "gpu", "effect": "NoSchedule", "timeAdded": )" +
                                time_added.dump() + R"(},
      {"key": "maintenance", "effect": "NoExecute", "timeAdded": )" +
                                time_added.dump() + "}]"));
  EXPECT_EQ(WithoutUpdatedParts(after), WithoutUpdatedParts(before));
}

TEST_P(ApplyTest, ApplyTaintsWithEmptyListKeepsOnlyServiceTaints) {
  const std::string node = CreateNode();
  ASSERT_FALSE(HasFatalFailure());
  const Json service = ServiceTaints(GetNode(node));
  Status applied = repository_->ApplyTaints(node, {});
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_EQ(GetNode(node)["spec"]["taints"], service);
}

TEST_P(ApplyTest, ApplyTaintsWithBadEffectLeavesTheNode) {
  const std::string node = CreateNode();
  ASSERT_FALSE(HasFatalFailure());
  const Json before = GetNode(node);
  // "noExecute" differs from a valid effect only in its first letter. The taint before it is
  // valid, so this also shows that a list is refused as a whole.
  Status applied = repository_->ApplyTaints(
      node, {{"dedicated", "gpu", "NoSchedule"}, {"maintenance", "", "noExecute"}});
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().message(),
            GetParam().prepare_failed("unexpected taint effect: noExecute"));
  // An unchanged resourceVersion is part of this equality, so the refusal has to come before any
  // write that alters the node.
  EXPECT_EQ(GetNode(node), before);
}

TEST_P(ApplyTest, ApplyTaintsOnMissingNode) {
  const std::string node = UniqueNodeName();
  Status applied = repository_->ApplyTaints(node, {{"a", "", "NoSchedule"}});
  ASSERT_FALSE(applied.ok());
  EXPECT_THAT(applied.error().message(), StartsWith(GetParam().get_failed(node)));
  EXPECT_EQ(applied.error().http_status(), 404);
}

TEST_P(ApplyTest, ApplyTaintsReturnsAConflictWithoutRetrying) {
  const std::string node = CreateNode();
  ASSERT_FALSE(HasFatalFailure());
  const Json taints_before = GetNode(node)["spec"]["taints"];
  // taints_before is read through api_ and not through the wrapper, which saves the wrapper's
  // single change for the read inside ApplyTaints.
  auto repository = GetParam().make(std::make_shared<ChangeAfterFirstRead>(api_));

  Status applied = repository->ApplyTaints(node, {{"dedicated", "gpu", "NoSchedule"}});
  ASSERT_FALSE(applied.ok());
  EXPECT_THAT(applied.error().message(), StartsWith(GetParam().update_failed(node)));
  EXPECT_TRUE(kube::IsConflict(applied.error()));
  const Json after = GetNode(node);
  // The label shows that the competing change really happened and was not overwritten by the stale
  // copy.
  EXPECT_EQ(after["metadata"]["labels"]["touched"], "yes");
  EXPECT_EQ(after["spec"]["taints"], taints_before);
}

// The store names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, ApplyTest, ::testing::ValuesIn(kStores),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace norvane::manifests
