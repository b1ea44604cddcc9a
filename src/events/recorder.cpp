/*
 * Takes events on the caller's thread and writes them to the API server on one thread of its own.
 * Record filters and queues, Loop takes one event at a time, and Write patches the Event it
 * remembers for the same key or posts a new one. mutex_ covers the queue, the spam filter and the
 * flags and is not held during a write; written_ and last_name_nanos_ are left to the writing
 * thread. Stop gives the queue time to drain, closes cancel_ and joins.
 */
#include "events/recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "events/event_json.h"

namespace norvane::events {

namespace {

constexpr int kNotFound = 404;

void Count(metrics::Counter* counter, std::uint64_t n = 1) {
  if (counter != nullptr && n > 0) counter->Inc(n);
}

std::string EventsPath(const std::string& namespace_name) {
  return "/api/v1/namespaces/" + namespace_name + "/events";
}

// What makes two events one: the same object, source, type, reason and message.
std::string AggregationKey(const Reference& object, const std::string& type,
                           const std::string& reason, const std::string& message) {
  // The separator keeps field borders apart, so "ab" + "c" and "a" + "bc" give different keys. The
  // uid is left out, so objects of the same kind, namespace and name share a key.
  return fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", object.kind, object.object_namespace,
                     object.name, type, reason, message);
}

}  // namespace

Reference NodeReference(const std::string& name) {
  return {.api_version = "v1", .kind = "Node", .name = name, .uid = name, .object_namespace = ""};
}

// cancel_ is declared before writes_, so it exists when the client is bound to it here.
Recorder::Recorder(std::shared_ptr<kube::Client> client, RecorderOptions options,
                   std::shared_ptr<Env> env, ::norvane::log::Logger logger)
    : options_(std::move(options)),
      env_(std::move(env)),
      logger_(std::move(logger)),
      writes_(client->CancelledBy(cancel_)),
      spam_filter_(options_.burst, options_.refill_every, options_.remembered),
      written_(options_.remembered) {}

Recorder::~Recorder() { Stop(); }

void Recorder::Start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { Loop(); });
}

void Recorder::Record(const Reference& object, std::string type, std::string reason,
                      std::string message) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      Count(options_.metrics.dropped_shutdown);
      return;
    }
    // This takes a token before the queue is checked, so an event dropped for a full queue has
    // still used one up.
    if (!spam_filter_.Allow(object.kind + "/" + object.object_namespace + "/" + object.name,
                            env_->MonoNow())) {
      Count(options_.metrics.dropped_rate_limited);
      return;
    }
    if (queue_.size() >= options_.queue_capacity) {
      Count(options_.metrics.dropped_queue_full);
      return;
    }
    queue_.push_back(
        Pending{object, std::move(type), std::move(reason), std::move(message), env_->WallNow()});
  }
  cv_.notify_one();
}

void Recorder::Stop() {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  cv_.notify_one();
  const Env::MonoTime deadline = env_->MonoNow() + options_.drain;
  // writing_ matters because the last event leaves the queue before its write ends. Without a
  // started thread nothing would drain, so the wait is skipped.
  while (thread_.joinable() && (writing_ || !queue_.empty()) && env_->MonoNow() < deadline) {
    env_->WaitUntil(lock, drained_, deadline);
  }
  cancel_.Close();
  // Only waiting events are counted here; one under way is already off the queue, and Dropped
  // counts it if its write is cancelled.
  Count(options_.metrics.dropped_shutdown, queue_.size());
  queue_.clear();
  // Loop needs mutex_ to clear writing_ and to return, so joining with it held would deadlock.
  lock.unlock();
  if (thread_.joinable()) thread_.join();
}

void Recorder::Loop() {
  for (;;) {
    Pending event;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping alone does not end the loop: it goes on until the queue is empty or cancel_ is
      // closed.
      if (queue_.empty() || cancel_.Closed()) return;
      event = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
    }
    Write(event);
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
    }
    drained_.notify_all();
  }
}

void Recorder::Write(const Pending& event) {
  const std::string namespace_name = event.object.object_namespace.empty()
                                         ? options_.cluster_namespace
                                         : event.object.object_namespace;
  const std::string key = AggregationKey(event.object, event.type, event.reason, event.message);
  Written next{.name = "", .count = 1, .first = event.at};
  if (Written* seen = written_.Find(key)) {
    Result<std::string> patched =
        writes_->Patch(EventsPath(namespace_name) + "/" + seen->name, kube::PatchType::kMerge,
                       RepeatPatchJson(seen->count + 1, event.at));
    if (patched.ok()) {
      ++seen->count;
      Count(options_.metrics.aggregated);
      return;
    }
    // The Event has expired (the API server keeps them an hour): a new one goes on counting.
    if (patched.error().http_status() != kNotFound) return Dropped(patched.error(), event);
    // With 3 written so far, the replacement starts at 4 and keeps the first time.
    next = Written{.name = "", .count = seen->count + 1, .first = seen->first};
  }
  next.name = UniqueName(event.object.name);
  Result<std::string> created =
      writes_->Post(EventsPath(namespace_name), NewEventJson(event.object, namespace_name,
                                                             {.name = next.name,
                                                              .type = event.type,
                                                              .reason = event.reason,
                                                              .message = event.message,
                                                              .component = options_.component,
                                                              .instance = options_.instance,
                                                              .count = next.count,
                                                              .first = next.first,
                                                              .last = event.at}));
  if (!created.ok()) return Dropped(created.error(), event);
  // Remembered only after the POST succeeded. After a failure an older entry stays, and the next
  // repeat tries its patch again.
  written_.GetOrMake(key, [] { return Written{}; }) = std::move(next);
  Count(options_.metrics.created);
}

void Recorder::Dropped(const Error& error, const Pending& event) {
  // A cancelled write or lost leadership counts as the recorder ending, not as an API failure, so
  // neither is logged.
  if (kube::IsCanceled(error) || kube::IsNotLeader(error)) {
    Count(options_.metrics.dropped_shutdown);
    return;
  }
  Count(options_.metrics.dropped_write_error);
  logger_.Warn("failed to record event", "reason", event.reason, "object", event.object.name,
               error);
}

// client-go's "<object>.<hex nanoseconds>", kept increasing so that two events of one object
// in the same nanosecond get two names.
std::string Recorder::UniqueName(const std::string& object_name) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(env_->WallNow().time_since_epoch())
          .count();
  // If the last name used 1000 and the clock reads 1000 or 900, this gives 1001.
  last_name_nanos_ = std::max(now, last_name_nanos_ + 1);
  return fmt::format("{}.{:x}", object_name, last_name_nanos_);
}

}  // namespace norvane::events
