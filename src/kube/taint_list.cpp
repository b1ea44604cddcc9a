#include "kube/taint_list.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace norvane::kube {
namespace {

std::size_t Hash(const std::vector<NodeTaint>& taints) {
  std::size_t hash = taints.size();
  const std::hash<std::string> text;
  for (const NodeTaint& taint : taints) {
    for (const std::string* field : {&taint.Key, &taint.Value, &taint.Effect, &taint.TimeAdded}) {
      hash = hash * 31 + text(*field);
    }
  }
  return hash;
}

}  // namespace

// The one list per content that live TaintLists hold, found by the hash of its content.
// Entries whose list is gone are swept when the table has doubled since the last sweep, so it
// stays within twice the live lists.
TaintList::TaintList(std::vector<NodeTaint> taints) {
  if (taints.empty()) return;
  using List = std::vector<NodeTaint>;
  static std::mutex mutex;
  static auto* const kTable = new std::unordered_multimap<std::size_t, std::weak_ptr<const List>>();
  static std::size_t sweep_at = 64;
  const std::size_t hash = Hash(taints);
  std::lock_guard lock(mutex);
  auto [first, last] = kTable->equal_range(hash);
  for (auto it = first; it != last; ++it) {
    std::shared_ptr<const List> live = it->second.lock();
    if (live && *live == taints) {
      list_ = std::move(live);
      return;
    }
  }
  taints.shrink_to_fit();
  list_ = std::make_shared<const List>(std::move(taints));
  kTable->emplace(hash, list_);
  if (kTable->size() >= sweep_at) {
    std::erase_if(*kTable, [](const auto& entry) { return entry.second.expired(); });
    sweep_at = std::max<std::size_t>(64, 2 * kTable->size());
  }
}

const std::vector<NodeTaint>& TaintList::Empty() {
  static const auto* const kEmpty = new std::vector<NodeTaint>();
  return *kEmpty;
}

}  // namespace norvane::kube
