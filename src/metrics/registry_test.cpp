/*
 * Checks the registry through its public interface, in two ways. A table of cases fills a fresh
 * registry and compares the whole rendered text, so header lines, order, escaping and number
 * spelling are all pinned exactly. A second test updates one counter, gauge and histogram from
 * several threads while they also render, then checks that the totals are exact.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace norvane::metrics {
namespace {

struct RenderCase {
  std::string name;
  // Registers and updates metrics on the registry it is given, before the single Render of the
  // case.
  std::function<void(Registry&)> fill;
  std::string want;
};

TEST(RegistryTest, RendersTextExposition) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<RenderCase> cases = {
      {"empty registry", [](Registry&) {}, ""},
      {"unlabelled counter", [](Registry& r) { r.AddCounter("a_total", "Things done.").Inc(3); },
       "# HELP a_total Things done.\n# TYPE a_total counter\na_total 3\n"},
      {"labelled children keep the order they were made in",
       [](Registry& r) {
         Family<Counter>& patches = r.Counters("p_total", "Patches.", {"handler", "result"});
         patches.With({"taints", "ok"}).Inc();
         patches.With({"labels", "ok"}).Inc(2);
         patches.With({"taints", "ok"}).Inc();  // the same child again
         // With alone makes the child, so it is rendered with value 0 although nothing was
         // counted.
         patches.With({"labels", "error"});
       },
       "# HELP p_total Patches.\n# TYPE p_total counter\n"
       "p_total{handler=\"taints\",result=\"ok\"} 2\n"
       "p_total{handler=\"labels\",result=\"ok\"} 2\n"
       "p_total{handler=\"labels\",result=\"error\"} 0\n"},
      {"a removed child is no longer rendered",
       [](Registry& r) {
         Family<Gauge>& nodes = r.Gauges("n", "N.", {"group"});
         nodes.With({"gone"}).Set(3);
         nodes.With({"kept"}).Set(2);
         nodes.Remove({"gone"});
         // Removing labels that match no child does nothing, and the family's other children stay.
         nodes.Remove({"never made"});
       },
       "# HELP n N.\n# TYPE n gauge\nn{group=\"kept\"} 2\n"},
      {"family without children has only its header",
       [](Registry& r) { r.Gauges("g", "G.", {"x"}); }, "# HELP g G.\n# TYPE g gauge\n"},
      {"gauge values",
       [&](Registry& r) {
         Family<Gauge>& g = r.Gauges("g", "G.", {"k"});
         g.With({"half"}).Set(0.5);
         // A new gauge starts at 0, so adding -2 renders as -2.
         g.With({"down"}).Add(-2);
         // Large enough for the shortest form to switch to an exponent, "1.5e+20".
         g.With({"big"}).Set(1.5e20);
         g.With({"inf"}).Set(inf);
         g.With({"ninf"}).Set(-inf);
         g.With({"nan"}).Set(std::nan(""));
       },
       "# HELP g G.\n# TYPE g gauge\ng{k=\"half\"} 0.5\ng{k=\"down\"} -2\ng{k=\"big\"} 1.5e+20\n"
       "g{k=\"inf\"} +Inf\ng{k=\"ninf\"} -Inf\ng{k=\"nan\"} NaN\n"},
      {"escaping of help text and label values",
       [](Registry& r) {
         // The same characters go through both escaping modes: backslash and line feed are escaped
         // in each, but the double quote only in the label value, so the help text keeps "line" in
         // plain quotes.
         r.Counters("e_total", "Back\\slash and\nnew \"line\".", {"v"}).With({"a\\b\"c\nd"}).Inc();
       },
       "# HELP e_total Back\\\\slash and\\nnew \"line\".\n# TYPE e_total counter\n"
       "e_total{v=\"a\\\\b\\\"c\\nd\"} 1\n"},
      {"histogram buckets are cumulative, a value on a bound counts in it",
       [](Registry& r) {
         Histogram& h = r.AddHistogram("d_seconds", "D.", {0.1, 1});
         // 0.05 and 0.1 fall in the first bucket, giving 2; 0.5 and 1.0 raise the second to 4; 7.0
         // is above both bounds, so only +Inf reaches 5. The sum is 8.65.
         for (double v : {0.05, 0.1, 0.5, 1.0, 7.0}) h.Observe(v);
       },
       "# HELP d_seconds D.\n# TYPE d_seconds histogram\n"
       "d_seconds_bucket{le=\"0.1\"} 2\nd_seconds_bucket{le=\"1\"} 4\n"
       "d_seconds_bucket{le=\"+Inf\"} 5\nd_seconds_sum 8.65\nd_seconds_count 5\n"},
      {"labelled histogram puts le last; NaN counts in +Inf only",
       [](Registry& r) {
         // NaN is not less than or equal to any bound, so the le="2" bucket stays 0 while +Inf and
         // the count are 1, and the sum itself becomes NaN.
         r.Histograms("l_seconds", "L.", {"verb"}, {2}).With({"GET"}).Observe(std::nan(""));
       },
       "# HELP l_seconds L.\n# TYPE l_seconds histogram\n"
       "l_seconds_bucket{verb=\"GET\",le=\"2\"} 0\nl_seconds_bucket{verb=\"GET\",le=\"+Inf\"} 1\n"
       "l_seconds_sum{verb=\"GET\"} NaN\nl_seconds_count{verb=\"GET\"} 1\n"},
      {"callbacks are read at render time, families in registration order",
       [](Registry& r) {
         // The two callbacks stand on either side of a stored gauge, so the expected text would
         // differ if callbacks were grouped apart from families.
         r.AddCallback("cpu_seconds_total", "CPU.", Type::kCounter, [] { return 1.25; });
         r.AddGauge("up", "Up.").Set(1);
         r.AddCallback("fds", "FDs.", Type::kGauge, [] { return 7.0; });
       },
       "# HELP cpu_seconds_total CPU.\n# TYPE cpu_seconds_total counter\ncpu_seconds_total 1.25\n"
       "# HELP up Up.\n# TYPE up gauge\nup 1\n"
       "# HELP fds FDs.\n# TYPE fds gauge\nfds 7\n"},
  };
  for (const RenderCase& c : cases) {
    // A new registry for each case, since several cases reuse the name "g" and entries are never
    // removed.
    Registry registry;
    c.fill(registry);
    EXPECT_EQ(registry.Render(), c.want) << c.name;
  }
}

TEST(RegistryTest, ConcurrentUpdatesAreAllCounted) {
  Registry registry;
  // These references are shared by all the threads, which never look a metric up again.
  Counter& counter = registry.AddCounter("c_total", "C.");
  Gauge& gauge = registry.AddGauge("g", "G.");
  Histogram& histogram = registry.AddHistogram("h_seconds", "H.", {1});
  constexpr int kThreads = 4;
  constexpr int kEach = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        counter.Inc();
        gauge.Add(1);
        // Even steps land in the bucket with bound 1 and odd steps above it, so each thread puts
        // 5000 observations on either side.
        histogram.Observe(i % 2 == 0 ? 0.5 : 2);
        // Happens 10 times per thread, so renders overlap with updates and with each other. The
        // text is dropped, as its values depend on timing.
        if (i % 1000 == 0) (void)registry.Render();  // a scrape meanwhile
      }
    });
  }
  // Joined before any total is read, so every update is finished and visible to the checks below.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter.Value(), kThreads * kEach);
  EXPECT_EQ(gauge.Value(), kThreads * kEach);
  const Histogram::Snapshot snapshot = histogram.Read();
  // 4 threads of 10000 steps make 40000 observations: 20000 up to the bound, and all 40000 in the
  // cumulative +Inf bucket.
  EXPECT_EQ(snapshot.cumulative,
            (std::vector<std::uint64_t>{kThreads * kEach / 2, kThreads * kEach}));
  // Each pair of steps adds 0.5 + 2 = 2.5, and 20000 pairs make 50000. Both values are exact in
  // binary, so the order in which threads add them cannot change the sum.
  EXPECT_EQ(snapshot.sum, kThreads * kEach / 2 * 2.5);
}

}  // namespace
}  // namespace norvane::metrics
