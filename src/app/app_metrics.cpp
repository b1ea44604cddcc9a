#include "app/app_metrics.h"

#include "app/process_metrics.h"

namespace norvane::app {

std::unique_ptr<AppMetrics> NewAppMetrics(const std::string& store) {
  auto app = std::make_unique<AppMetrics>();
  metrics::Registry& r = app->registry;

  metrics::Family<metrics::Counter>& patches =
      r.Counters("norvane_node_patches_total", "Node patches sent, by handler and response.",
                 {"handler", "result"});
  metrics::Family<metrics::Counter>& skipped =
      r.Counters("norvane_node_skipped_total",
                 "Node passes that found nothing to change, by handler.", {"handler"});
  metrics::Family<metrics::Counter>& reads = r.Counters(
      "norvane_desired_state_reads_total",
      "Reads of the desired state from its store, by store and result.", {"store", "result"});
  metrics::Family<metrics::Gauge>& read_time =
      r.Gauges("norvane_desired_state_last_read_timestamp_seconds",
               "When a handler last read the desired state it caches, in seconds since the "
               "epoch; its age is time() minus this.",
               {"handler"});
  for (auto& [name, values] :
       {std::pair<const char*, handler::HandlerMetrics&>{"labels", app->labels},
        {"taints", app->taints}}) {
    values = {
        .patches_ok = &patches.With({name, "ok"}),
        .patches_conflict = &patches.With({name, "conflict"}),
        .patches_error = &patches.With({name, "error"}),
        .skipped = &skipped.With({name}),
        .state_reads_ok = &reads.With({store, "ok"}),
        .state_reads_error = &reads.With({store, "error"}),
        .state_read_time = &read_time.With({name}),
    };
  }

  metrics::Family<metrics::Counter>& passes = r.Counters(
      "norvane_manifest_keeper_passes_total",
      "Manifest keeper passes, by the result of applying the additional manifests.", {"result"});
  app->keeper = {
      .passes_ok = &passes.With({"ok"}),
      .passes_error = &passes.With({"error"}),
      .last_pass_duration = &r.AddGauge("norvane_manifest_keeper_last_pass_duration_seconds",
                                        "How long the last manifest keeper pass took."),
      .last_pass_end_time =
          &r.AddGauge("norvane_manifest_keeper_last_pass_end_timestamp_seconds",
                      "When the last manifest keeper pass ended, in seconds since the epoch."),
  };

  app->leader = &r.AddGauge("norvane_leader",
                            "1 while this host runs the cluster-wide work (it holds the Lease, or "
                            "leader election is off), 0 otherwise.");

  RegisterProcessMetrics(r);
  return app;
}

}  // namespace norvane::app
