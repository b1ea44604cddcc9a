/*
 * Keeps the objects in a hash map behind one reader-writer lock. Readers share the lock; Add and
 * Delete hold it alone and call the listener before letting go. A listener must not call back into
 * the same store, because the mutex is not recursive.
 */
#include "kube/internal/thread_safe_store.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace norvane::kube::internal {

Result<ObjectPtr> ThreadSafeStore::GetByKey(const std::string& key) const {
  std::shared_lock lock(mutex_);
  auto it = objects_.find(key);
  // An unknown key is a success that holds a null pointer, not an error.
  return it == objects_.end() ? ObjectPtr() : it->second;
}

std::vector<ObjectPtr> ThreadSafeStore::List() const {
  std::shared_lock lock(mutex_);
  std::vector<ObjectPtr> out;
  out.reserve(objects_.size());
  for (const auto& [key, obj] : objects_) out.push_back(obj);
  return out;
}

void ThreadSafeStore::Add(const std::string& key, ObjectPtr obj, StoreListener& listener) {
  std::unique_lock lock(mutex_);
  auto it = objects_.find(key);
  if (it == objects_.end()) {
    objects_.emplace(key, obj);
    listener.OnAdd(obj);
    return;
  }
  ObjectPtr old = std::exchange(it->second, obj);
  listener.OnUpdate(old, obj);
}

void ThreadSafeStore::Delete(const std::string& key, ObjectPtr obj, StoreListener& listener) {
  std::unique_lock lock(mutex_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return;
  objects_.erase(it);
  // The listener gets the caller's object, not the stored one: with b@2 stored and b@4 passed, it
  // hears b@4.
  listener.OnDelete(obj);
}

void ThreadSafeStore::DeleteAllExcept(const std::unordered_set<std::string>& kept,
                                      StoreListener& listener) {
  std::vector<std::pair<std::string, ObjectPtr>> gone;
  {
    // The shared lock must end with this block, since Delete takes the mutex alone and would
    // deadlock.
    std::shared_lock lock(mutex_);
    for (const auto& [key, obj] : objects_) {
      if (kept.count(key) == 0) gone.emplace_back(key, obj);
    }
  }
  std::sort(gone.begin(), gone.end());
  for (auto& [key, obj] : gone) Delete(key, std::move(obj), listener);
}

void ThreadSafeStore::Visit(const std::function<void(const ObjectPtr&)>& fn) const {
  std::shared_lock lock(mutex_);
  for (const auto& [key, obj] : objects_) fn(obj);
}

}  // namespace norvane::kube::internal
