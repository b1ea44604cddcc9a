// Hot paths of one node pass: the label diff with its merge patch, the taint list with its
// strategic merge patch, and whole handler passes with the API call answered at once.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "env/env.h"
#include "handler/persistent_labels.h"
#include "handler/persistent_taints.h"
#include "nodes/json.h"
#include "nodes/labels.h"

namespace norvane::handler {
namespace {

// Labels of a node of a real cluster: about thirty, half of them managed by Kubernetes.
LabelMap NodeLabels() {
  LabelMap labels = {
      {"kubernetes.io/arch", "amd64"},
      {"kubernetes.io/hostname", "worker-gpu-0017"},
      {"kubernetes.io/os", "linux"},
      {"topology.kubernetes.io/region", "eu-3"},
      {"topology.kubernetes.io/zone", "eu-3a"},
      {"node.kubernetes.io/instance-type", "gpu.a100.8"},
      {"beta.kubernetes.io/arch", "amd64"},
      {"beta.kubernetes.io/os", "linux"},
      {"failure-domain.beta.kubernetes.io/zone", "eu-3a"},
      {"tier", "batch"},
      {"accelerator", "nvidia-a100"},
  };
  for (int i = 0; i < 20; ++i) labels["example.com/feature-" + std::to_string(i)] = "true";
  return labels;
}

LabelMap DesiredLabels() {
  return {{"tier", "web"},
          {"accelerator", "nvidia-a100"},
          {"example.com/feature-3", "true"},
          {"example.com/retired", "_null"},
          {"kubernetes.io/os", "windows"}};
}

const std::vector<Taint> kCurrentTaints = {
    {"node.kubernetes.io/unschedulable", "", "NoSchedule"},
    {"dedicated", "old", "NoSchedule"},
    {"node.kubernetes.io/not-ready", "", "NoExecute"},
    {"stray", "x", "NoExecute"},
};
const nodes::ServiceTaintKeys kServiceTaintKeys;
const std::vector<Taint> kDesiredTaints = {
    {"dedicated", "gpu", "NoSchedule"},
    {"maintenance", "", "NoExecute"},
    {"nvidia.com/gpu", "present", "NoSchedule"},
};

void BM_LabelDiffAndPatch(benchmark::State& state) {
  const kube::StringMap current = NodeLabels();  // as the informer caches them
  const LabelMap desired = DesiredLabels();
  for (auto _ : state) {
    LabelMap to_set = calculateLabelsDiff(current, desired);
    std::string patch = nodes::PrepareLabels(to_set);
    benchmark::DoNotOptimize(patch);
  }
}
BENCHMARK(BM_LabelDiffAndPatch);

void BM_CalculateTaintsDiff(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Taint> taints =
        calculateTaintsDiff(kCurrentTaints, kDesiredTaints, kServiceTaintKeys);
    benchmark::DoNotOptimize(taints);
  }
}
BENCHMARK(BM_CalculateTaintsDiff);

void BM_TaintsDiffAndPatch(benchmark::State& state) {
  for (auto _ : state) {
    Result<std::string> patch = nodes::TaintsPatch(
        {}, calculateTaintsDiff(kCurrentTaints, kDesiredTaints, kServiceTaintKeys));
    benchmark::DoNotOptimize(patch);
  }
}
BENCHMARK(BM_TaintsDiffAndPatch);

// Answers every request at once, as if the API server took no time.
class InstantClient : public kube::Client {
 public:
  Result<std::string> Get(std::string_view) override { return std::string("{}"); }
  Result<std::string> Patch(std::string_view, kube::PatchType, std::string_view) override {
    return std::string("{}");
  }
  Result<std::string> Put(std::string_view, std::string_view) override { return std::string("{}"); }
  Status Watch(std::string_view, const std::function<void(std::string_view)>&,
               const StopSignal&) override {
    return OkStatus();
  }
};

// Serves a fixed desired state of `groups` groups of 50 nodes each.
class FixedRepository : public manifests::Repository {
 public:
  explicit FixedRepository(int groups) {
    for (int g = 0; g < groups; ++g) {
      const std::string name = "pool-" + std::to_string(g);
      NodegroupLabelsState& label_group = labels_[name];
      NodegroupTaintsState& taint_group = taints_[name];
      label_group.Labels = DesiredLabels();
      taint_group.Taints = kDesiredTaints;
      std::map<std::string, bool> nodes;
      for (int n = 0; n < 50; ++n) nodes["worker-" + std::to_string(g * 50 + n)] = false;
      label_group.Nodes = nodes;
      taint_group.Nodes = nodes;
    }
  }
  Status ApplyLabels(const std::string&, const std::map<std::string, std::string>&) override {
    return OkStatus();
  }
  Status ApplyTaints(const std::string&, const std::vector<Taint>&) override { return OkStatus(); }
  Result<LabelsState> GetLabels() override { return labels_; }
  Result<TaintsState> GetTaints() override { return taints_; }

 private:
  LabelsState labels_;
  TaintsState taints_;
};

std::shared_ptr<kube::Node> LastNode(int groups) {
  auto node = std::make_shared<kube::Node>();
  node->APIVersion = "v1";
  node->Kind = "Node";
  node->Metadata.Name = "worker-" + std::to_string(groups * 50 - 1);  // found last
  node->Metadata.Labels = NodeLabels();
  std::vector<kube::NodeTaint> taints;
  for (const Taint& taint : kCurrentTaints) {
    taints.push_back({taint.Key, taint.Value, taint.Effect, "2026-01-02T03:04:05Z"});
  }
  node->Taints = std::move(taints);
  return node;
}

// Info-level lines written to /dev/null, as the daemon writes them to its file.
log::Logger InfoLogger() {
  auto logger = log::InitLogger({.File = "/dev/null", .UseStdout = false, .Debug = false});
  if (!logger.ok()) std::abort();
  return *logger;
}

// One update pass of each handler over a node of the last of 100 groups (5 000 nodes), with
// the desired state cached.
void BM_LabelsHandlerPass(benchmark::State& state) {
  auto handler = NewPersistentNodeLabelsHandler(InfoLogger(), std::make_shared<InstantClient>(),
                                                std::chrono::seconds(3600), 5,
                                                std::make_shared<FixedRepository>(100), RealEnv());
  auto node = LastNode(100);
  for (auto _ : state) handler->ObjectUpdated(node, nullptr);
}
BENCHMARK(BM_LabelsHandlerPass);

void BM_TaintsHandlerPass(benchmark::State& state) {
  auto handler = NewPersistentNodeTaintsHandler(
      InfoLogger(), std::make_shared<InstantClient>(), std::chrono::seconds(3600), 5,
      std::make_shared<FixedRepository>(100), nodes::ServiceTaintKeys(), RealEnv());
  auto node = LastNode(100);
  for (auto _ : state) handler->ObjectUpdated(node, nullptr);
}
BENCHMARK(BM_TaintsHandlerPass);

}  // namespace
}  // namespace norvane::handler

BENCHMARK_MAIN();
