#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop_signal.h"
#include "controller/handler_threads.h"
#include "controller/node_turns.h"
#include "controller/pass_drift.h"
#include "env/env.h"
#include "events/recorder.h"
#include "handler/handler.h"
#include "handler/handler_metrics.h"
#include "handler/own_writes.h"
#include "kube/client.h"
#include "kube/informer.h"
#include "kube/objects.h"
#include "kube/store.h"
#include "kube/workqueue.h"
#include "log/logger.h"
#include "manifests/repository.h"

namespace norvane::controller {

// What the queues hold: a Node's key and "create" or "update".
struct Event {
  std::string key;
  std::string eventType;
  bool operator==(const Event&) const = default;
};

struct EventHash {
  std::size_t operator()(const Event& event) const;
};

using EventQueue = kube::RateLimitingQueue<Event, EventHash>;

extern const Error errCacheSyncTimeout;

// Watches every Node and hands each created, changed or resynced node to the node handlers.
class Controller {
 public:
  // `store` is the informer's cache, where each Event's node is looked up. With `drift`, the
  // end of each pass over every node is queued behind the pass's Events and told to it; a
  // `recorder` runs as long as the controller.
  Controller(::norvane::log::Logger log, std::shared_ptr<kube::Client> cs,
             std::shared_ptr<EventQueue> createdQueue, std::shared_ptr<EventQueue> updatedQueue,
             std::shared_ptr<kube::SharedInformer> informer,
             std::shared_ptr<const kube::StoreReader> store,
             std::vector<std::shared_ptr<handler::Handler>> eventHandlers,
             std::shared_ptr<PassDrift> drift = nullptr,
             std::shared_ptr<events::Recorder> recorder = nullptr,
             std::shared_ptr<handler::OwnWrites> own_writes = nullptr);

  // What the workers do with the Events still waiting when the stop signal fires.
  enum class OnStop {
    kDrain,  // handle them all, then end
    kDrop,   // finish the Event in hand and end: work that may no longer write
  };

  // Runs the informer and the two workers until `stop` closes and the workers have ended
  // (see OnStop). Called once.
  void Run(const StopSignal& stop, OnStop on_stop = OnStop::kDrain);

  // Whether the informer has loaded its initial list of nodes.
  bool HasSynced() const;

 private:
  bool processNextItem(EventQueue& queue);
  Status processItem(const std::string& key, const std::string& eventType);

  const ::norvane::log::Logger log;
  const std::shared_ptr<kube::Client> cs;
  const std::shared_ptr<EventQueue> createdQueue;
  const std::shared_ptr<EventQueue> updatedQueue;
  const std::shared_ptr<kube::SharedInformer> informer;
  const std::shared_ptr<const kube::StoreReader> store_;
  const std::vector<std::shared_ptr<handler::Handler>> eventHandlers;
  // The handler threads of "create" and of "update" events (so of each worker).
  const std::unique_ptr<HandlerThreads> create_handlers_;
  const std::unique_ptr<HandlerThreads> update_handlers_;
  const std::shared_ptr<PassDrift> drift_;
  const std::shared_ptr<events::Recorder> recorder_;
  // The handlers' answers to their writes: a pass on a copy older than one of them is left to
  // the pass that the write's echo brings.
  const std::shared_ptr<handler::OwnWrites> own_writes_;
  NodeTurns turns_;
};

// The controller's settings.
struct Options {
  std::chrono::seconds resync_period{0};          // of the Node informer; zero never resyncs
  std::chrono::seconds state_update_interval{0};  // how long the handlers keep a stored state
  std::int64_t patch_attempts = 0;                // tries of each node patch
  std::vector<std::string> protected_taint_keys;  // kept on every node beside the built-in ones
  handler::HandlerMetrics labels_metrics{};       // none measured by default
  handler::HandlerMetrics taints_metrics{};
  kube::QueueMetrics created_queue_metrics{};  // of the queue of "create" events
  kube::QueueMetrics updated_queue_metrics{};
  // The client's time limit of a request: the Node informer checks a silent watch that long
  // before it would take it for dead.
  std::chrono::milliseconds request_timeout{30'000};
  metrics::Counter* watch_restarts = nullptr;  // of the Node informer, counted when given
  metrics::Counter* relists = nullptr;
  DriftMetrics drift{};  // measured when its families are given
  // Events on the Nodes the handlers change, written through the controller's client; none
  // without.
  std::optional<events::RecorderOptions> events;
};

// Builds the Node informer, the labels and taints handlers over `repository` and the
// controller. Never fails.
Result<std::shared_ptr<Controller>> NewController(const ::norvane::log::Logger& log,
                                                  std::shared_ptr<kube::Client> cs,
                                                  std::shared_ptr<manifests::Repository> repository,
                                                  const Options& options, std::shared_ptr<Env> env);

}  // namespace norvane::controller
