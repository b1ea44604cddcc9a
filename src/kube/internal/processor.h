#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "env/env.h"
#include "kube/informer.h"
#include "kube/internal/thread_safe_store.h"

namespace norvane::kube::internal {

// Hands the store's changes to the registered callbacks, in order, on one delivery thread,
// and every `resync` period (counted from the first list) every cached object again as an
// update of itself.
class Processor final : public StoreListener {
 public:
  // A zero `resync` never resyncs.
  Processor(std::shared_ptr<const ThreadSafeStore> store, std::chrono::milliseconds resync,
            std::shared_ptr<Env> env);

  // Register before Run.
  void AddHandler(ResourceEventHandlerFuncs handler);

  void OnAdd(const ObjectPtr& obj) override;
  void OnUpdate(const ObjectPtr& old_obj, const ObjectPtr& new_obj) override;
  void OnDelete(const ObjectPtr& obj) override;
  // Queued once, behind the first list's changes: HasSynced turns true when it is delivered.
  void ListDelivered();

  // The delivery loop; returns once Stop is called. Call on a thread of its own.
  void Run();
  void Stop();

  bool HasSynced() const { return synced_.load(); }

 private:
  struct Notification {
    enum Kind { kAdd, kUpdate, kDelete, kSynced, kResynced } kind;
    ObjectPtr old_obj;
    ObjectPtr obj;
  };

  void Push(Notification n);
  void Deliver(const Notification& n) const;
  // Queues every cached object as an update of itself, behind what is already queued.
  void QueueResync();

  const std::shared_ptr<const ThreadSafeStore> store_;
  const std::chrono::milliseconds resync_;
  const std::shared_ptr<Env> env_;
  std::vector<ResourceEventHandlerFuncs> handlers_;  // set before Run

  std::mutex mutex_;  // taken after the store's lock when both are held
  std::condition_variable cv_;
  std::deque<Notification> queue_;
  bool stopping_ = false;
  std::atomic<bool> synced_{false};
};

}  // namespace norvane::kube::internal
