#pragma once

// Work queues with client-go's semantics.
//
// WorkQueue: FIFO; an item already waiting is not added twice; an item is handed to one
// worker at a time (Get marks it processing, Done releases it) and an item added while it
// is processing is queued again at Done; AddAfter adds once a delay has passed; after
// ShutDown, Add and AddAfter are ignored, Get hands out what waits and then reports the
// shut-down (items still delayed are dropped).
//
// RateLimitingQueue: AddRateLimited adds after the delay its rate limiter gives; Forget
// clears the item's failure record; NumRequeues reads it.
//
// Items must be copyable, hashable and equality-comparable. Safe for concurrent use.
//
// QueueMetrics, when given, are client-go's workqueue metrics of one queue.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "env/env.h"
#include "kube/rate_limiter.h"
#include "metrics/metric.h"

namespace norvane::kube {

// What a queue measures; a null pointer is not measured.
struct QueueMetrics {
  metrics::Gauge* depth = nullptr;               // items waiting to be handed out
  metrics::Counter* adds = nullptr;              // items added (not already waiting)
  metrics::Counter* retries = nullptr;           // rate-limited adds
  metrics::Histogram* queue_duration = nullptr;  // seconds from the add to the hand-out
  metrics::Histogram* work_duration = nullptr;   // seconds from the hand-out to Done
};

template <typename T, typename Hash = std::hash<T>, typename Eq = std::equal_to<T>>
class WorkQueue {
 public:
  explicit WorkQueue(std::shared_ptr<Env> env, QueueMetrics metrics = {})
      : env_(std::move(env)), metrics_(metrics) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  // Items never handed out leave the depth with the queue: a later queue (the next term of
  // leadership) counts on the same gauge.
  virtual ~WorkQueue() {
    if (metrics_.depth != nullptr) metrics_.depth->Add(-static_cast<double>(queue_.size()));
  }

  void Add(const T& item) {
    std::lock_guard lock(mutex_);
    if (!shutting_down_) PromoteReady();  // items whose delay ended were added first
    AddLocked(item);
  }

  // Adds the item once `delay` has passed; a non-positive delay adds at once. An item
  // already delayed keeps the earlier of its two times.
  void AddAfter(const T& item, Env::Duration delay) {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return;
    PromoteReady();
    if (delay <= Env::Duration::zero()) {
      AddLocked(item);
      return;
    }
    const Env::MonoTime ready_at = env_->MonoNow() + delay;
    if (auto it = waiting_index_.find(item); it != waiting_index_.end()) {
      if (it->second.first <= ready_at) return;
      waiting_.erase(it->second);
      waiting_index_.erase(it);
    }
    const WaitKey key{ready_at, next_seq_++};
    waiting_.emplace(key, item);
    waiting_index_.emplace(item, key);
    cv_.notify_all();  // a waiting Get may need to wake earlier
  }

  // Blocks until an item is ready; nullopt once the queue is shut down and drained.
  std::optional<T> Get() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!shutting_down_) PromoteReady();
      if (!queue_.empty() || shutting_down_) break;
      if (waiting_.empty()) {
        cv_.wait(lock);
      } else {
        env_->WaitUntil(lock, cv_, waiting_.begin()->first.first);
      }
    }
    if (queue_.empty()) return std::nullopt;
    const auto dirty = dirty_.find(*queue_.front());
    queue_.pop_front();
    T item = dirty->first;
    processing_.insert(item);
    const Env::MonoTime added_at = dirty->second;
    dirty_.erase(dirty);
    if (metrics_.depth != nullptr) metrics_.depth->Add(-1);
    if (metrics_.queue_duration != nullptr) {
      metrics_.queue_duration->Observe(
          std::chrono::duration<double>(env_->MonoNow() - added_at).count());
    }
    if (metrics_.work_duration != nullptr) started_at_.insert_or_assign(item, env_->MonoNow());
    return item;
  }

  // Ends the processing of an item that Get returned.
  void Done(const T& item) {
    std::lock_guard lock(mutex_);
    processing_.erase(item);
    ObserveSince(started_at_, item, metrics_.work_duration);
    if (const auto dirty = dirty_.find(item); dirty != dirty_.end()) {
      Enqueue(dirty->first);
    }
  }

  void ShutDown() {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
    waiting_.clear();
    waiting_index_.clear();
    cv_.notify_all();
  }

  bool ShuttingDown() const {
    std::lock_guard lock(mutex_);
    return shutting_down_;
  }

  // Items ready to be handed out (not those processing or still delayed).
  std::size_t Len() {
    std::lock_guard lock(mutex_);
    if (!shutting_down_) PromoteReady();
    return queue_.size();
  }

 private:
  using WaitKey = std::pair<Env::MonoTime, std::uint64_t>;  // ready time, then FIFO

  void AddLocked(const T& item) {
    if (shutting_down_ || dirty_.count(item) != 0) return;
    const auto dirty =
        dirty_.emplace(item, metrics_.queue_duration != nullptr ? env_->MonoNow() : Env::MonoTime())
            .first;
    if (metrics_.adds != nullptr) metrics_.adds->Inc();
    if (processing_.count(item) != 0) return;  // queued again at Done
    Enqueue(dirty->first);
  }

  // `item` is the key of its entry in dirty_, which stays in place until Get hands it out.
  void Enqueue(const T& item) {
    queue_.push_back(&item);
    if (metrics_.depth != nullptr) metrics_.depth->Add(1);
    cv_.notify_one();
  }

  // Observes the time since the item's entry in `since` and removes the entry.
  void ObserveSince(std::unordered_map<T, Env::MonoTime, Hash, Eq>& since, const T& item,
                    metrics::Histogram* histogram) {
    if (histogram == nullptr) return;
    const auto it = since.find(item);
    if (it == since.end()) return;
    histogram->Observe(std::chrono::duration<double>(env_->MonoNow() - it->second).count());
    since.erase(it);
  }

  // Moves delayed items whose time has come to the queue, earliest first.
  void PromoteReady() {
    const Env::MonoTime now = env_->MonoNow();
    while (!waiting_.empty() && waiting_.begin()->first.first <= now) {
      auto node = waiting_.extract(waiting_.begin());
      waiting_index_.erase(node.mapped());
      AddLocked(node.mapped());
    }
  }

  const std::shared_ptr<Env> env_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  // Every queued item is dirty: the queue points at the items' one copy, in dirty_, whose
  // value is when the item was added (with the queue_duration histogram only).
  std::deque<const T*> queue_;
  std::unordered_map<T, Env::MonoTime, Hash, Eq> dirty_;
  std::unordered_set<T, Hash, Eq> processing_;
  std::map<WaitKey, T> waiting_;
  std::unordered_map<T, WaitKey, Hash, Eq> waiting_index_;
  std::uint64_t next_seq_ = 0;
  bool shutting_down_ = false;
  const QueueMetrics metrics_;
  // Only with the work_duration histogram: when each item was handed out.
  std::unordered_map<T, Env::MonoTime, Hash, Eq> started_at_;
};

template <typename T, typename Hash = std::hash<T>, typename Eq = std::equal_to<T>>
class RateLimitingQueue : public WorkQueue<T, Hash, Eq> {
 public:
  // With client-go's default controller limiter on `env`'s time.
  explicit RateLimitingQueue(std::shared_ptr<Env> env, QueueMetrics metrics = {})
      : RateLimitingQueue(DefaultControllerRateLimiter<T, Hash, Eq>(env), env, metrics) {}
  RateLimitingQueue(std::unique_ptr<RateLimiter<T, Hash, Eq>> limiter, std::shared_ptr<Env> env,
                    QueueMetrics metrics = {})
      : WorkQueue<T, Hash, Eq>(std::move(env), metrics),
        retries_(metrics.retries),
        limiter_(std::move(limiter)) {}

  void AddRateLimited(const T& item) {
    if (retries_ != nullptr) retries_->Inc();
    this->AddAfter(item, limiter_->When(item));
  }
  void Forget(const T& item) { limiter_->Forget(item); }
  int NumRequeues(const T& item) const { return limiter_->NumRequeues(item); }

 private:
  metrics::Counter* const retries_;
  std::unique_ptr<RateLimiter<T, Hash, Eq>> limiter_;
};

}  // namespace norvane::kube
