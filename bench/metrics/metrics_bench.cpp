// Cost of a hot-path update (a labelled counter's child resolved at set-up) and of a scrape.

#include <benchmark/benchmark.h>

#include <string>

#include "metrics/registry.h"

namespace {

using norvane::metrics::Counter;
using norvane::metrics::Histogram;
using norvane::metrics::Registry;

// The statics are set up once and shared by both threads, so the two-thread run shows contention
// on one counter. They also outlive each run, so "value" is a running total.
void BM_CounterIncrement(benchmark::State& state) {
  static Registry registry;
  static Counter& counter =
      registry.Counters("bench_total", "B.", {"handler", "result"}).With({"labels", "ok"});
  for (auto _ : state) {
    counter.Inc();
    // Keeps the compiler from folding the increments of many iterations into one write.
    benchmark::ClobberMemory();
  }
  state.counters["value"] = static_cast<double>(counter.Value());
}
BENCHMARK(BM_CounterIncrement)->ThreadRange(1, 2);

void BM_HistogramObserve(benchmark::State& state) {
  Registry registry;
  Histogram& histogram =
      registry.AddHistogram("bench_seconds", "B.", norvane::metrics::DefaultSecondsBuckets());
  double value = 0.0001;
  for (auto _ : state) {
    histogram.Observe(value);
    // Cycles through 25 values to reach different buckets: 0.0001 grows by 1.7 to about 19.97,
    // which is not over 20, so about 33.9 is observed too before the restart.
    value = value > 20 ? 0.0001 : value * 1.7;
  }
}
BENCHMARK(BM_HistogramObserve);

void BM_Render(benchmark::State& state) {
  Registry registry;
  auto& patches = registry.Counters("p_total", "P.", {"handler", "result"});
  for (const char* handler : {"labels", "taints"}) {
    // Children are made before the timed loop, six counters here and four histograms below, so
    // only rendering is timed.
    for (const char* result : {"ok", "conflict", "error"}) patches.With({handler, result}).Inc();
  }
  auto& latency = registry.Histograms("l_seconds", "L.", {"verb", "code"},
                                      norvane::metrics::DefaultSecondsBuckets());
  for (const char* verb : {"GET", "PATCH", "LIST", "WATCH"}) latency.With({verb, "200"}).Observe(1);
  for (auto _ : state) {
    std::string text = registry.Render();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Render);

}  // namespace

BENCHMARK_MAIN();
