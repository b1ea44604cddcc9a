// Hot paths of the Kubernetes platform layer: decoding a watch event and a list page into
// the cached form, and a work queue round trip.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>

#include "fake_env/fake_env.h"
#include "kube/internal/decode.h"
#include "kube/workqueue.h"
#include "kube_server/kube_server.h"

namespace norvane::kube {
namespace {

// A MODIFIED event of a Node shaped like a real one (managedFields, status, ~30 labels).
std::string WatchEventLine() {
  return nlohmann::json{
      {"type", "MODIFIED"},
      {"object", testing::RealisticNode("ip-10-0-12-34.eu-central-1.compute.internal")}}
      .dump();
}

void BM_DecodeNodeWatchEvent(benchmark::State& state) {
  const std::string line = WatchEventLine();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element event = parser.parse(line.data(), line.size()).value();
    Result<ObjectPtr> node = internal::DecodeNode(event["object"].value());
    benchmark::DoNotOptimize(node);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.counters["event_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_DecodeNodeWatchEvent);

// Parsing alone, to show what the decoder adds on top.
void BM_ParseNodeWatchEvent(benchmark::State& state) {
  const std::string line = WatchEventLine();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element event = parser.parse(line.data(), line.size()).value();
    benchmark::DoNotOptimize(event);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseNodeWatchEvent);

// One list page of 500 Nodes, as the informer reads it; time per page.
void BM_DecodeNodeListPage(benchmark::State& state) {
  std::string page =
      R"({"kind":"NodeList","apiVersion":"v1","metadata":{"resourceVersion":"1"},"items":[)";
  for (int i = 0; i < 500; ++i) {
    if (i > 0) page.push_back(',');
    page += testing::RealisticNode("node-" + std::to_string(i)).dump();
  }
  page += "]}";
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc = parser.parse(page).value();
    for (simdjson::dom::element item : doc["items"].get_array()) {
      Result<ObjectPtr> node = internal::DecodeNode(item);
      benchmark::DoNotOptimize(node);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["nodes"] = benchmark::Counter(static_cast<double>(state.iterations() * 500),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeNodeListPage)->Unit(benchmark::kMillisecond);

// Add, Get, Done of one item: the controller's path for every event.
void BM_QueueRoundTrip(benchmark::State& state) {
  WorkQueue<std::string> queue(RealEnv());
  const std::string item = "ip-10-0-12-34.eu-central-1.compute.internal";
  for (auto _ : state) {
    queue.Add(item);
    std::optional<std::string> got = queue.Get();
    queue.Done(*got);
  }
}
BENCHMARK(BM_QueueRoundTrip);

// The same with the rate-limited path of a failed item: AddRateLimited (a zero wait is
// not possible, so the item is promoted by a fake clock moved by hand), Get, Done, Forget.
void BM_RateLimitedQueueRoundTrip(benchmark::State& state) {
  auto env = std::make_shared<testing::FakeEnv>();
  RateLimitingQueue<std::string> queue(env);
  const std::string item = "ip-10-0-12-34.eu-central-1.compute.internal";
  for (auto _ : state) {
    queue.AddRateLimited(item);
    env->Advance(std::chrono::seconds(1));
    std::optional<std::string> got = queue.Get();
    queue.Done(*got);
    queue.Forget(*got);
  }
}
BENCHMARK(BM_RateLimitedQueueRoundTrip);

}  // namespace
}  // namespace norvane::kube

BENCHMARK_MAIN();
