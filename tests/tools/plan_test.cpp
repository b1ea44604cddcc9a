// `norvane plan` against the real API server of NORVANE_TEST_KUBECONFIG: the binary with the
// ConfigMap store over a table of this test's own nodes. Other nodes of the server show up in
// the plan too, so only this test's are looked at.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cluster/cluster_fixture.h"
#include "cluster/proxied_kubeconfig.h"
#include "daemon/daemon.h"
#include "support/temp_dir.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the plan binary as a child process and compares its exit status, JSON and text table with
// what the stored labels and taints call for. The fixture creates nodes through the API server,
// writes the config and keeps the names of its nodes, so that it can read their resource versions
// and delete them afterwards. The first test creates nodes, stores the desired state, notes the
// versions, plans twice and then compares the versions again. The second expects status 1 and a
// single error line when something the plan depends on cannot be had. Both tests return at once
// when api_ is null.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::chrono::steady_clock::duration took{};
};

const json kNotReady = {{"key", "node.kubernetes.io/not-ready"}, {"effect", "NoSchedule"}};

// Names end in suffix_, which is how the tests pick their own nodes out of a plan that covers the
// whole server.
class PlanEndToEndTest : public ClusterFixture {
 protected:
  void TearDown() override {
    if (!api_) return;
    // Deletion goes through the base class's api_, so it comes before the base teardown. Results
    // are ignored: one failed delete does not keep the rest from being tried.
    for (const std::string& name : created_) (void)api_->Delete("/api/v1/nodes/" + name);
    ClusterFixture::TearDown();
  }

  std::string Name(const std::string& role) const { return "norvane-plan-" + role + "-" + suffix_; }

  // The API server adds the not-ready taint to a new Node that lacks it; every node here
  // carries it first, so its place is known.
  void CreateNode(const std::string& role, json labels, json taints) {
    taints.insert(taints.begin(), kNotReady);
    json node = {{"apiVersion", "v1"},
                 {"kind", "Node"},
                 {"metadata", {{"name", Name(role)}, {"labels", std::move(labels)}}},
                 {"spec", {{"taints", std::move(taints)}}}};
    auto created = api_->Post("/api/v1/nodes", node.dump());
    ASSERT_TRUE(created.ok()) << created.error().message();
    // Recorded only once the server has accepted the node, so teardown and Versions() deal with
    // nodes that were really created.
    created_.push_back(Name(role));
  }

  std::string Config(const std::string& kubeconfig, const std::string& more = "") {
    return dir_.Write("norvane.yaml",
                      "manifest_repository: configMap\nkubernetes:\n"
                      "  admin_config_path: " +
                          kubeconfig + "\n  request_timeout: 3\n" + more);
  }

  Outcome Plan(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {NorvaneBinary(), "plan"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The clock starts before the process does, so took covers startup as well as the planning
    // itself.
    const auto start = std::chrono::steady_clock::now();
    Daemon plan(argv);
    Outcome run;
    // A run that has not exited within 60 seconds gets -1, which matches none of the statuses the
    // tests expect.
    run.status = plan.WaitExit(60s).value_or(-1);
    run.took = std::chrono::steady_clock::now() - start;
    run.out = plan.Stdout();
    run.err = plan.Stderr();
    return run;
  }

  // This test's nodes' resource versions: a plan must leave them as they are.
  std::map<std::string, std::string> Versions() {
    std::map<std::string, std::string> versions;
    for (const std::string& name : created_) {
      auto node = api_->Get("/api/v1/nodes/" + name);
      // A node that cannot be read is left out of the map, so one that vanished between two calls
      // makes the maps differ.
      if (node.ok()) versions[name] = json::parse(*node)["metadata"]["resourceVersion"];
    }
    return versions;
  }

  TempDir dir_;
  std::vector<std::string> created_;
};

const json kDedicated = {{"key", "dedicated"}, {"value", "gpu"}, {"effect", "NoSchedule"}};
// The group does not list this taint, and the plan drops it both from a group member ("stray") and
// from a node in no group ("lone").
const json kStray = {{"key", "stray"}, {"value", "x"}, {"effect", "NoExecute"}};
// Not listed by the group either, yet the plan keeps it, on "lone" and on "service" alike.
const json kCordoned = {{"key", "node.kubernetes.io/unschedulable"}, {"effect", "NoSchedule"}};

TEST_F(PlanEndToEndTest, ShowsWhatThePassWouldChangeAndWritesNothing) {
  if (!api_) return;
  // role -> labels, taints on the node; the group names every role but "lone" and "bare".
  struct NodeCase {
    std::string role;
    json labels;
    json taints;
  };
  const std::vector<NodeCase> cases = {
      {"lone", json::object(), json::array({kStray, kCordoned})},
      {"bare", json::object(), json::array()},
      {"right", {{"tier", "gpu"}}, json::array({kDedicated})},
      {"missing", {{"tier", "cpu"}}, json::array({kDedicated})},
      {"stray", {{"tier", "gpu"}}, json::array({kDedicated, kStray})},
      {"service", {{"tier", "gpu"}}, json::array({kCordoned, kDedicated})},
      {"nulled", {{"tier", "gpu"}, {"old", "1"}}, json::array({kDedicated})},
  };
  std::string members;
  for (const NodeCase& c : cases) {
    CreateNode(c.role, c.labels, c.taints);
    // Four blanks nest the name under "nodes:" in both documents below, so the labels group and
    // the taints group have the same five members.
    if (c.role != "lone" && c.role != "bare") members += "    " + Name(c.role) + ":\n";
  }
  // "_null" asks for a label to be removed. Only "nulled" carries "old", so only its plan shows a
  // removal.
  ReplaceDesiredState("norvane-labels",
                      "gpu:\n  labels:\n    tier: gpu\n    old: _null\n  nodes:\n" + members);
  ReplaceDesiredState("norvane-taints",
                      "gpu:\n  taints:\n    - {key: dedicated, value: gpu, effect: NoSchedule}\n"
                      "  nodes:\n" +
                          members);
  const auto before = Versions();
  const std::string config = Config(kubeconfig_);

  // With --all the nodes that need no change are listed too; "bare", "right" and "service" are
  // looked up below.
  Outcome json_run = Plan({"--config", config, "--output", "json", "--all"});
  // Status 2 goes with a plan that has changes to make. Stopping here on any other status keeps
  // the parser away from output that may not be JSON.
  ASSERT_EQ(json_run.status, 2) << json_run.err;
  std::map<std::string, json> planned;
  const json document = json::parse(json_run.out);
  for (const json& node : document["nodes"]) {
    const std::string name = node["name"];
    // Cuts the suffix and the dash before it: "norvane-plan-lone-" plus the suffix becomes
    // "norvane-plan-lone", the key looked up below.
    if (name.ends_with(suffix_)) planned[name.substr(0, name.size() - suffix_.size() - 1)] = node;
  }
  // The node was created without a value for this taint, but the plan prints an empty one, so the
  // expected form differs from kNotReady.
  const json notready = {
      {"key", "node.kubernetes.io/not-ready"}, {"value", ""}, {"effect", "NoSchedule"}};
  // CreateNode puts the not-ready taint first, so it leads every expected list: taints({stray,
  // cordoned}) is not-ready, stray, cordoned.
  auto taints = [&](std::vector<json> list) {
    list.insert(list.begin(), notready);
    return json(list);
  };
  const json none = json::object();
  const json gpu = "gpu";
  struct Want {
    std::string role;
    json group;
    json add, change, remove;
    json before, after;
  };
  const json dedicated = {{"key", "dedicated"}, {"value", "gpu"}, {"effect", "NoSchedule"}};
  const json stray = {{"key", "stray"}, {"value", "x"}, {"effect", "NoExecute"}};
  const json cordoned = {
      {"key", "node.kubernetes.io/unschedulable"}, {"value", ""}, {"effect", "NoSchedule"}};
  const std::vector<Want> wants = {
      {"lone", nullptr, none, none, json::array(), taints({stray, cordoned}), taints({cordoned})},
      {"bare", nullptr, none, none, json::array(), taints({}), taints({})},
      {"right", gpu, none, none, json::array(), taints({dedicated}), taints({dedicated})},
      {"missing",
       gpu,
       none,
       {{"tier", {{"from", "cpu"}, {"to", "gpu"}}}},
       json::array(),
       taints({dedicated}),
       taints({dedicated})},
      {"stray", gpu, none, none, json::array(), taints({dedicated, stray}), taints({dedicated})},
      {"service", gpu, none, none, json::array(), taints({cordoned, dedicated}),
       taints({cordoned, dedicated})},
      {"nulled", gpu, none, none, {"old"}, taints({dedicated}), taints({dedicated})},
  };
  // Checked before the lookups, because operator[] on the map would quietly insert a null entry
  // for a missing node.
  ASSERT_EQ(planned.size(), wants.size()) << json_run.out;
  for (const Want& want : wants) {
    SCOPED_TRACE(want.role);
    const json& node = planned["norvane-plan-" + want.role];
    EXPECT_EQ(node["labelsGroup"], want.group);
    EXPECT_EQ(node["taintsGroup"], want.group);
    EXPECT_EQ(node["labels"]["add"], want.add);
    EXPECT_EQ(node["labels"]["change"], want.change);
    EXPECT_EQ(node["labels"]["remove"], want.remove);
    EXPECT_EQ(node["taints"]["before"], want.before);
    EXPECT_EQ(node["taints"]["after"], want.after);
    // No row above adds a label, so add is not consulted. "service" has equal taint lists and no
    // label edits, giving false; "nulled" gives true through its removal alone.
    const bool changes = want.change != none || !want.remove.empty() || want.before != want.after;
    EXPECT_EQ(node["changes"], changes);
  }

  // The table lists only what changes, one row per node.
  Outcome text_run = Plan({"--config", config});
  ASSERT_EQ(text_run.status, 2) << text_run.err;
  std::vector<std::string> rows;
  for (const std::string& line : SplitLines(text_run.out)) {
    if (line.find(suffix_) != std::string::npos) {
      std::string row;  // columns joined by one blank
      for (std::size_t i = 0; i < line.size(); ++i) {
        // Keeps a blank only when the character before it is not one, so "gpu   =" becomes "gpu ="
        // and the column widths do not matter.
        if (line[i] != ' ' || (i > 0 && line[i - 1] != ' ')) row += line[i];
      }
      rows.push_back(row);
    }
  }
  const std::string ready = "node.kubernetes.io/not-ready:NoSchedule";
  const std::string cordon = "node.kubernetes.io/unschedulable:NoSchedule";
  auto row = [&](const std::string& role, const std::string& rest) {
    return Name(role) + " " + rest;
  };
  // Rows come in name order, not creation order. After the name stand the group ("-" for none),
  // the label edits and the taints, with "=" for a part left unchanged.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      row("lone", "- = " + ready + ",stray=x:NoExecute," + cordon + " -> " + ready +
                                      "," + cordon),
                      row("missing", "gpu ~tier=cpu->gpu ="),
                      row("nulled", "gpu -old ="),
                      row("stray", "gpu = " + ready +
                                       ",dedicated=gpu:NoSchedule,stray=x:NoExecute"
                                       " -> " +
                                       ready + ",dedicated=gpu:NoSchedule"),
                  }));
  EXPECT_EQ(SplitLines(text_run.out).front().substr(0, 4), "NODE");
  // Compared after both runs, so a write by either the JSON or the text plan would show up as a
  // new resource version.
  EXPECT_EQ(Versions(), before);
}

TEST_F(PlanEndToEndTest, UnreachableServerOrStoreIsOneErrorAndStatusOne) {
  if (!api_) return;
  // The test itself never listens on this port.
  const int nobody = FreePort();
  struct Case {
    const char* name;
    std::string config;
    std::string error;  // the start of the one line on standard error
  };
  const std::vector<Case> cases = {
      {"API server", Config(KubeconfigThrough(kubeconfig_, nobody, dir_)), "norvane plan: "},
      {"Consul",
       dir_.Write("kv.yaml", "manifest_repository: kv\nconsul:\n  address: 127.0.0.1:" +
                                 std::to_string(nobody) +
                                 "\n  request_timeout: 2\n"
                                 "kubernetes:\n  admin_config_path: " +
                                 kubeconfig_ + "\n"),
       "norvane plan: failed to get manifests repository: "},
      {"kubeconfig", Config(dir_.Path("missing.conf")), "norvane plan: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = Plan({"--config", c.config});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const std::vector<std::string> lines = SplitLines(run.err);
    // Must hold before lines[0] is read; with empty output there would be no such element.
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].substr(0, c.error.size()), c.error) << lines[0];
    // Far below the 60 seconds Plan() waits, so a run that fails only after long retries is caught
    // too.
    EXPECT_LT(run.took, 10s);
  }
}

}  // namespace
}  // namespace norvane::testing
