#pragma once

// Kubernetes Events (core v1) of objects, recorded as client-go's event recorder does:
// repeats of an event raise the count of the Event already written instead of making a new
// one, each object's events pass a spam filter, and a thread of the recorder's own writes them
// from a bounded queue, so a slow or failing events API never holds up the caller.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/stop_signal.h"
#include "env/env.h"
#include "events/lru.h"
#include "events/spam_filter.h"
#include "kube/client.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace norvane::events {

// The object an Event is about (its involvedObject).
struct Reference {
  std::string api_version;  // "v1"
  std::string kind;         // "Node"
  std::string name;
  std::string uid;               // a Node's events carry its name here, as the kubelet's do, which
                                 // is what `kubectl describe node` looks for
  std::string object_namespace;  // empty for a cluster-scoped object
};

// A Node's reference as `kubectl describe node` finds it.
Reference NodeReference(const std::string& name);

// Counted when given. Events not written, by why: the queue was full, the object's spam
// filter was empty, the API refused or failed the write, or the recorder stopped first.
struct RecorderMetrics {
  metrics::Counter* created = nullptr;     // new Event objects
  metrics::Counter* aggregated = nullptr;  // repeats written as a higher count
  metrics::Counter* dropped_queue_full = nullptr;
  metrics::Counter* dropped_rate_limited = nullptr;
  metrics::Counter* dropped_write_error = nullptr;
  metrics::Counter* dropped_shutdown = nullptr;
};

struct RecorderOptions {
  std::string component;  // source.component and reportingComponent
  std::string instance;   // source.host and reportingInstance
  // Where the Events of cluster-scoped objects go: the kubelet writes a Node's to "default".
  std::string cluster_namespace = "default";
  std::size_t queue_capacity = 1000;
  // client-go's spam filter: 25 events per object at once, then one per 5 minutes.
  int burst = 25;
  Env::Duration refill_every = std::chrono::minutes(5);
  // Objects whose buckets and last Events are remembered (client-go's LRU size).
  std::size_t remembered = 4096;
  // How long Stop lets the queue drain before it abandons what is left.
  Env::Duration drain = std::chrono::seconds(2);
  RecorderMetrics metrics{};
};

class Recorder {
 public:
  Recorder(std::shared_ptr<kube::Client> client, RecorderOptions options, std::shared_ptr<Env> env,
           ::norvane::log::Logger logger);
  ~Recorder();  // stops
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Starts the writing thread. Events recorded before wait in the queue.
  void Start();

  // Queues an Event of `object`, or counts it dropped; never waits for the API. `type` is
  // "Normal" or "Warning".
  void Record(const Reference& object, std::string type, std::string reason, std::string message);

  // Lets the queue drain for up to the drain time, then aborts a write under way, counts what
  // is left as dropped and ends the thread. Later events are dropped. Idempotent.
  void Stop();

 private:
  struct Pending {
    Reference object;
    std::string type;
    std::string reason;
    std::string message;
    Env::WallTime at;
  };
  // What was last written for an event: a repeat patches it.
  struct Written {
    std::string name;
    std::int64_t count = 0;
    Env::WallTime first;
  };

  void Loop();
  void Write(const Pending& event);
  // Counts a failed write as dropped by its cause.
  void Dropped(const Error& error, const Pending& event);
  std::string UniqueName(const std::string& object_name);

  const RecorderOptions options_;
  const std::shared_ptr<Env> env_;
  const ::norvane::log::Logger logger_;
  StopSignal cancel_;                           // closed when the drain time is over
  const std::shared_ptr<kube::Client> writes_;  // the client, bound to cancel_

  std::mutex mutex_;
  std::condition_variable cv_;       // an event queued, or stopping
  std::condition_variable drained_;  // the queue is empty and no write is under way
  std::deque<Pending> queue_;        // guarded by mutex_, as are the four below
  SpamFilter spam_filter_;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread thread_;

  // Only the writing thread uses these.
  Lru<std::string, Written> written_;
  std::int64_t last_name_nanos_ = 0;
};

}  // namespace norvane::events
