/*
 * Queues store changes as notifications and replays them to the handlers on the thread that calls
 * Run. The On... methods and ListDelivered feed the queue through Push; Run takes one entry at a
 * time and passes it to Deliver with no lock held, so producers can go on queuing while a callback
 * runs. A synced marker sets synced_ and starts the resync clock, after which Run calls
 * QueueResync whenever the period is over and the queue is empty.
 */
#include "kube/internal/processor.h"

#include <utility>

namespace norvane::kube::internal {

using namespace std::chrono_literals;

Processor::Processor(std::shared_ptr<const ThreadSafeStore> store, std::chrono::milliseconds resync,
                     std::shared_ptr<Env> env)
    : store_(std::move(store)), resync_(resync), env_(std::move(env)) {}

void Processor::AddHandler(ResourceEventHandlerFuncs handler) {
  handlers_.push_back(std::move(handler));
}

void Processor::OnAdd(const ObjectPtr& obj) { Push({Notification::kAdd, nullptr, obj}); }

void Processor::OnUpdate(const ObjectPtr& old_obj, const ObjectPtr& new_obj) {
  Push({Notification::kUpdate, old_obj, new_obj});
}

void Processor::OnDelete(const ObjectPtr& obj) { Push({Notification::kDelete, nullptr, obj}); }

void Processor::ListDelivered() { Push({Notification::kSynced, nullptr, nullptr}); }

void Processor::Push(Notification n) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(n));
  }
  cv_.notify_one();
}

void Processor::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void Processor::Run() {
  std::optional<Env::MonoTime> next_resync;
  for (;;) {
    Notification n;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        // Checked before the queue, so entries still waiting when Stop is called are dropped.
        if (stopping_) return;
        if (!queue_.empty()) break;
        if (next_resync && env_->MonoNow() >= *next_resync) {
          // QueueResync takes the store's lock and then mutex_. Holding mutex_ here would reverse
          // that order and could deadlock with a thread that queues a change under the store's
          // lock.
          lock.unlock();  // the store's lock comes first
          QueueResync();
          lock.lock();
          next_resync = env_->MonoNow() + resync_;
          // The mutex was released meanwhile, so stopping and the queue are looked at afresh.
          continue;
        }
        if (next_resync) {
          env_->WaitUntil(lock, cv_, *next_resync);
        } else {
          cv_.wait(lock);
        }
      }
      n = std::move(queue_.front());
      queue_.pop_front();
    }
    Deliver(n);
    // Set after Deliver, so HasSynced turns true once the handlers have seen the first list. With
    // a 30 s period and the marker delivered at 10 s, the first resync is due at 40 s.
    if (n.kind == Notification::kSynced) {
      synced_ = true;
      if (resync_ > 0ms) next_resync = env_->MonoNow() + resync_;
    }
  }
}

void Processor::Deliver(const Notification& n) const {
  for (const ResourceEventHandlerFuncs& h : handlers_) {
    switch (n.kind) {
      case Notification::kAdd:
        if (h.AddFunc) h.AddFunc(n.obj);
        break;
      case Notification::kUpdate:
        if (h.UpdateFunc) h.UpdateFunc(n.old_obj, n.obj);
        break;
      case Notification::kDelete:
        if (h.DeleteFunc) h.DeleteFunc(n.obj);
        break;
      case Notification::kSynced:
      case Notification::kResynced:
        // The argument is true for the first list and false at the end of a resync.
        if (h.AllDeliveredFunc) h.AllDeliveredFunc(n.kind == Notification::kSynced);
        break;
    }
  }
}

void Processor::QueueResync() {
  // Visit holds the store's lock throughout, so no change is queued among these.
  store_->Visit([this](const ObjectPtr& obj) {
    std::lock_guard lock(mutex_);
    queue_.push_back(Notification{Notification::kUpdate, obj, obj});
  });
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Notification{Notification::kResynced, nullptr, nullptr});
  }
  cv_.notify_one();
}

}  // namespace norvane::kube::internal
