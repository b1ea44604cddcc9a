#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop_signal.h"
#include "controller/handler_threads.h"
#include "env/env.h"
#include "handler/handler.h"
#include "kube/client.h"
#include "kube/informer.h"
#include "kube/objects.h"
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
  using StoreLookup = std::function<Result<kube::ObjectPtr>(const std::string& key)>;

  Controller(::norvane::log::Logger log, std::shared_ptr<kube::Client> cs,
             std::shared_ptr<kube::SharedInformer> informer,
             std::vector<std::shared_ptr<handler::Handler>> eventHandlers);

  // Runs the informer and the two workers until `stop` closes and the workers have
  // drained their queues. Called once.
  void Run(const StopSignal& stop);

  // Whether the informer has loaded its initial list of nodes.
  bool HasSynced() const;

 private:
  friend struct ControllerTestPeer;

  bool processNextItem(EventQueue& queue);
  Status processItem(const std::string& key, const std::string& eventType);

  const ::norvane::log::Logger log;
  const std::shared_ptr<kube::Client> cs;
  std::unique_ptr<EventQueue> createdQueue;
  std::unique_ptr<EventQueue> updatedQueue;
  const std::shared_ptr<kube::SharedInformer> informer;
  const std::vector<std::shared_ptr<handler::Handler>> eventHandlers;
  StoreLookup getByKey;  // the informer's store
  // The handler threads of "create" and of "update" events (so of each worker).
  std::unique_ptr<HandlerThreads> createHandlers;
  std::unique_ptr<HandlerThreads> updateHandlers;
};

// The controller's settings.
struct Options {
  std::chrono::seconds resync_period{0};          // of the Node informer; zero never resyncs
  std::chrono::seconds state_update_interval{0};  // how long the handlers keep a stored state
  std::int64_t patch_attempts = 0;                // tries of each node patch
  std::vector<std::string> protected_taint_keys;  // kept on every node beside the built-in ones
};

// Builds the Node informer, the labels and taints handlers over `repository` and the
// controller. Never fails.
Result<std::shared_ptr<Controller>> NewController(const ::norvane::log::Logger& log,
                                                  std::shared_ptr<kube::Client> cs,
                                                  std::shared_ptr<manifests::Repository> repository,
                                                  const Options& options, std::shared_ptr<Env> env);

// The same with the settings of the loaded configuration.
Result<std::shared_ptr<Controller>> NewController(
    const ::norvane::log::Logger& log, std::shared_ptr<kube::Client> cs,
    std::shared_ptr<manifests::Repository> repository);

}  // namespace norvane::controller
