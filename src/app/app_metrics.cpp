/*
 * Builds the process's metric set: it registers each family in the registry inside AppMetrics and
 * stores pointers to the metrics in the structs that the handlers, work queues, keeper, client and
 * event code update. Where the label values are known at set-up, the child is resolved here once,
 * so an update needs no label lookup. Where they are known only at run time, as for the client's
 * requests and the drift groups, the family itself is stored and the user picks the child. The
 * pointers lead into the registry, so the AppMetrics object must outlive its users.
 */
#include "app/app_metrics.h"

#include "app/process_metrics.h"

namespace norvane::app {

// The store argument becomes the "store" label of the desired-state read counters and is used
// nowhere else.
std::unique_ptr<AppMetrics> NewAppMetrics(const std::string& store) {
  auto app = std::make_unique<AppMetrics>();
  // The registry lives in the heap object, and returning moves only the unique_ptr, so addresses
  // taken from it below stay valid for the caller.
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
  // Holds a time instead of an age, so it needs no refresh between reads and still shows a handler
  // that has stopped reading: set at 1000 and queried at 1090, the age is 90 s and goes on
  // growing.
  metrics::Family<metrics::Gauge>& read_time =
      r.Gauges("norvane_desired_state_last_read_timestamp_seconds",
               "When a handler last read the desired state it caches, in seconds since the "
               "epoch; its age is time() minus this.",
               {"handler"});
  // The pairs hold references, so assigning to values fills app->labels and app->taints
  // themselves; a pair of plain structs would hold copies. Both rounds ask for the same store
  // labels, so reads by the two handlers add up in one series, while patches, skips and read times
  // are kept per handler.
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

  // client-go's workqueue metrics, one child per queue.
  metrics::Family<metrics::Gauge>& depth =
      r.Gauges("norvane_workqueue_depth", "Current depth of the work queue.", {"name"});
  metrics::Family<metrics::Counter>& adds = r.Counters(
      "norvane_workqueue_adds_total", "Total number of adds handled by the work queue.", {"name"});
  metrics::Family<metrics::Counter>& retries =
      r.Counters("norvane_workqueue_retries_total",
                 "Total number of retries handled by the work queue.", {"name"});
  metrics::Family<metrics::Histogram>& queued =
      r.Histograms("norvane_workqueue_queue_duration_seconds",
                   "How long in seconds an item stays in the work queue before being requested.",
                   {"name"}, metrics::DefaultSecondsBuckets());
  metrics::Family<metrics::Histogram>& work =
      r.Histograms("norvane_workqueue_work_duration_seconds",
                   "How long in seconds processing an item from the work queue takes.", {"name"},
                   metrics::DefaultSecondsBuckets());
  for (auto& [name, values] :
       {std::pair<const char*, kube::QueueMetrics&>{"node_created", app->created_queue},
        {"node_updated", app->updated_queue}}) {
    // Filled by position, so the order must match the members of QueueMetrics. Adds and retries
    // are both counters, and queued and work both histograms, so swapping either pair would
    // compile and report under the wrong name.
    values = {&depth.With({name}), &adds.With({name}), &retries.With({name}), &queued.With({name}),
              &work.With({name})};
  }

  metrics::Family<metrics::Counter>& passes = r.Counters(
      "norvane_manifest_keeper_passes_total",
      "Manifest keeper passes, by the result of applying the additional manifests.", {"result"});
  // The two gauges have no labels and keep only the latest pass, whether it succeeded or not; the
  // outcome shows only in the counters.
  app->keeper = {
      .passes_ok = &passes.With({"ok"}),
      .passes_error = &passes.With({"error"}),
      .last_pass_duration = &r.AddGauge("norvane_manifest_keeper_last_pass_duration_seconds",
                                        "How long the last manifest keeper pass took."),
      .last_pass_end_time =
          &r.AddGauge("norvane_manifest_keeper_last_pass_end_timestamp_seconds",
                      "When the last manifest keeper pass ended, in seconds since the epoch."),
  };

  // Families are kept here because verb and code come with each request. Latency has no code
  // label: a histogram child renders a series per bucket, so splitting one verb into 200 and 404
  // would double them.
  app->client = {
      .requests =
          &r.Counters("norvane_kube_requests_total",
                      "Kubernetes API responses, by verb and HTTP status code (\"<error>\": "
                      "none came).",
                      {"verb", "code"}),
      .latency = &r.Histograms("norvane_kube_request_duration_seconds",
                               "Kubernetes API request latency (watches not included), by verb.",
                               {"verb"}, metrics::DefaultSecondsBuckets()),
  };
  // Restarts and relists are separate counts: a watch that merely ended is made again, while an
  // expired resourceVersion needs a new list. Each has one child for nodes and one for secrets.
  metrics::Family<metrics::Counter>& restarts =
      r.Counters("norvane_kube_watch_restarts_total",
                 "Watches made again after one ended or failed, by resource.", {"resource"});
  metrics::Family<metrics::Counter>& relists =
      r.Counters("norvane_kube_relists_total",
                 "Lists made again because a watch's resourceVersion had expired (410 Gone), "
                 "by resource.",
                 {"resource"});
  app->node_watch_restarts = &restarts.With({"nodes"});
  app->node_relists = &relists.With({"nodes"});
  app->secret_watch_restarts = &restarts.With({"secrets"});
  app->secret_relists = &relists.With({"secrets"});

  metrics::Family<metrics::Counter>& reconfigurations =
      r.Counters("norvane_audit_log_reconfigurations_total",
                 "Audit-log Secrets acted on, by outcome.", {"result"});
  metrics::Family<metrics::Counter>& fluent_bit_restarts = r.Counters(
      "norvane_fluent_bit_restarts_total", "Restarts of Fluent Bit, by outcome.", {"result"});
  app->audit_logs = {
      .reconfigurations_ok = &reconfigurations.With({"ok"}),
      .reconfigurations_error = &reconfigurations.With({"error"}),
      .restarts_ok = &fluent_bit_restarts.With({"ok"}),
      .restarts_error = &fluent_bit_restarts.With({"error"}),
  };

  app->leader = &r.AddGauge("norvane_leader",
                            "1 while this host runs the cluster-wide work (it holds the Lease, or "
                            "leader election is off), 0 otherwise.");

  // Group names come from the desired state, so these children cannot be resolved here. The empty
  // group is a label value of its own in the changed gauge, for nodes outside every group. The
  // pass end has no handler label, so one time stands for both handlers.
  app->drift = {
      .group_nodes = &r.Gauges("norvane_group_nodes",
                               "Nodes each group of the desired state names, by group and "
                               "handler, as last read.",
                               {"group", "handler"}),
      .group_nodes_changed =
          &r.Gauges("norvane_group_nodes_changed",
                    "Nodes a handler changed during the last pass over every node, by group "
                    "(\"\": nodes no group names) and handler.",
                    {"group", "handler"}),
      .last_pass_end = &r.AddGauge("norvane_last_pass_end_timestamp_seconds",
                                   "When the last pass over every node (the first list or a "
                                   "resync) was handled, in seconds since the epoch."),
  };

  // Written and dropped Events are separate families, so summing this one over "result" gives the
  // writes without counting any Event that was lost.
  metrics::Family<metrics::Counter>& recorded = r.Counters(
      "norvane_events_recorded_total",
      "Kubernetes Events written on Nodes: new Events, and repeats counted on one.", {"result"});
  metrics::Family<metrics::Counter>& dropped =
      r.Counters("norvane_events_dropped_total",
                 "Kubernetes Events not written, by reason: queue_full, rate_limited (a node's "
                 "burst spent), write_error, shutdown.",
                 {"reason"});
  app->events = {
      .created = &recorded.With({"created"}),
      .aggregated = &recorded.With({"aggregated"}),
      .dropped_queue_full = &dropped.With({"queue_full"}),
      .dropped_rate_limited = &dropped.With({"rate_limited"}),
      .dropped_write_error = &dropped.With({"write_error"}),
      .dropped_shutdown = &dropped.With({"shutdown"}),
  };

  // Process metrics go into the same registry, so one Render call returns them together with the
  // families above.
  RegisterProcessMetrics(r);
  return app;
}

}  // namespace norvane::app
