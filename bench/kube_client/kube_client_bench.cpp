// Round trips of small requests through the REST client against a real API server:
//   NORVANE_TEST_KUBECONFIG=/var/lib/realkube/admin.conf kube_client_bench
// Creates one Node for the run and deletes it afterwards.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "kube/kubeconfig.h"
#include "kube/rest_client.h"

namespace norvane::kube {
namespace {

RestConfig g_config;
std::shared_ptr<RestClient> g_client;
std::string g_node;

std::shared_ptr<RestClient> NewClient() {
  auto client = RestClient::New(g_config, RealEnv());
  if (!client.ok()) {
    std::fprintf(stderr, "%s\n", client.error().message().c_str());
    std::exit(1);
  }
  return *client;
}

void Check(const Status& status, benchmark::State& state) {
  if (!status.ok()) state.SkipWithError(status.error().message().c_str());
}

// One shared client, connections kept alive in its handle pool.
void BM_GetNode(benchmark::State& state) {
  for (auto _ : state) {
    auto node = g_client->GetNode(g_node);
    if (!node.ok()) Check(node.error(), state);
    benchmark::DoNotOptimize(node);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetNode)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// A merge patch that changes nothing: the server's cheapest write path.
void BM_PatchNodeNoChange(benchmark::State& state) {
  for (auto _ : state) {
    Check(g_client->PatchNode(g_node, PatchType::kMerge,
                              R"({"metadata":{"labels":{"norvane-bench":"1"}}})"),
          state);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PatchNodeNoChange)->Threads(1)->Threads(4)->UseRealTime();

// A new client per request: a TCP connection and TLS handshake every time, for comparison.
void BM_GetNodeNewConnection(benchmark::State& state) {
  for (auto _ : state) {
    auto node = NewClient()->GetNode(g_node);
    if (!node.ok()) Check(node.error(), state);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetNodeNewConnection)->UseRealTime();

}  // namespace
}  // namespace norvane::kube

int main(int argc, char** argv) {
  using namespace norvane::kube;
  benchmark::Initialize(&argc, argv);
  const char* path = std::getenv("NORVANE_TEST_KUBECONFIG");
  if (path == nullptr || *path == '\0') {
    std::fprintf(stderr, "NORVANE_TEST_KUBECONFIG not set: no API server to measure\n");
    return 0;
  }
  auto config = LoadKubeconfig(path);
  if (!config.ok()) {
    std::fprintf(stderr, "%s\n", config.error().message().c_str());
    return 1;
  }
  g_config = *config;
  g_client = NewClient();
  g_node = "norvane-bench-" + std::to_string(::getpid());
  auto created =
      g_client->Post("/api/v1/nodes", R"({"apiVersion":"v1","kind":"Node","metadata":{"name":")" +
                                          g_node + R"(","labels":{"norvane-bench":"1"}}})");
  if (!created.ok()) {
    std::fprintf(stderr, "create node: %s\n", created.error().message().c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto deleted = g_client->Delete("/api/v1/nodes/" + g_node);
  if (!deleted.ok()) std::fprintf(stderr, "delete node: %s\n", deleted.error().message().c_str());
  return 0;
}
