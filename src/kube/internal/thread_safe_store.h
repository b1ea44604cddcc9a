#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kube/store.h"

namespace norvane::kube::internal {

// Hears every change of a store while the store's lock is held, so the order it hears them
// in is the order of the store.
class StoreListener {
 public:
  virtual ~StoreListener() = default;
  virtual void OnAdd(const ObjectPtr& obj) = 0;
  virtual void OnUpdate(const ObjectPtr& old_obj, const ObjectPtr& new_obj) = 0;
  virtual void OnDelete(const ObjectPtr& obj) = 0;
};

// An informer's cache: objects by key, safe for concurrent use. Readers go through
// StoreReader; the reflector writes and tells `listener` of each change.
class ThreadSafeStore final : public StoreReader {
 public:
  Result<ObjectPtr> GetByKey(const std::string& key) const override;
  std::vector<ObjectPtr> List() const override;

  // Adds the object, or replaces the one with its key (an update).
  void Add(const std::string& key, ObjectPtr obj, StoreListener& listener);
  // Removes the object with the key; `obj` is its last known state. Nothing to tell when the
  // key was never there.
  void Delete(const std::string& key, ObjectPtr obj, StoreListener& listener);
  // Deletes every object whose key is not in `kept` (gone while nobody watched), in key order.
  void DeleteAllExcept(const std::unordered_set<std::string>& kept, StoreListener& listener);

  // Calls `fn` with every object while no write can come between.
  void Visit(const std::function<void(const ObjectPtr&)>& fn) const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, ObjectPtr> objects_;
};

}  // namespace norvane::kube::internal
