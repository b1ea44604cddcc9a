/*
 * Gathers per-group node counts for each half and turns them into gauges. StateRead publishes the
 * named counts at once, while NodeChanged only collects, and PassEnded publishes what was
 * collected and starts afresh. All three take mutex_, so they may come from different threads.
 */
#include "controller/pass_drift.h"

#include <chrono>
#include <utility>

namespace norvane::controller {

PassDrift::PassDrift(DriftMetrics metrics, std::shared_ptr<Env> env)
    : metrics_(metrics), env_(std::move(env)) {}

void PassDrift::StateRead(handler::Half half,
                          const std::map<std::string, std::size_t>& nodes_by_group) {
  const std::string handler = handler::HalfName(half);
  std::lock_guard lock(mutex_);
  PerHalf& of = Of(half);
  if (metrics_.group_nodes != nullptr) {
    // Compares with the previous read, so a group that has gone loses its gauge instead of keeping
    // its last count.
    for (const auto& [group, count] : of.named) {
      if (!nodes_by_group.contains(group)) metrics_.group_nodes->Remove({group, handler});
    }
    for (const auto& [group, count] : nodes_by_group) {
      metrics_.group_nodes->With({group, handler}).Set(static_cast<double>(count));
    }
  }
  of.named = nodes_by_group;
}

void PassDrift::NodeChanged(const handler::NodeChange& change) {
  std::lock_guard lock(mutex_);
  // A set, so a node changed twice in one pass counts once.
  Of(change.half).changed[change.group].insert(change.node);
}

void PassDrift::PassEnded() {
  std::lock_guard lock(mutex_);
  for (handler::Half half : {handler::Half::kLabels, handler::Half::kTaints}) {
    PerHalf& of = Of(half);
    std::map<std::string, std::size_t> counts;
    // Named groups start at 0 and changed ones then overwrite that: with gpu and cpu named and two
    // gpu nodes changed, gpu gets 2 and cpu an explicit 0.
    for (const auto& [group, nodes] : of.named) counts[group] = 0;
    for (const auto& [group, nodes] : of.changed) counts[group] = nodes.size();
    if (metrics_.group_nodes_changed != nullptr) {
      const std::string handler = handler::HalfName(half);
      for (const std::string& group : of.published) {
        if (!counts.contains(group)) metrics_.group_nodes_changed->Remove({group, handler});
      }
      for (const auto& [group, count] : counts) {
        metrics_.group_nodes_changed->With({group, handler}).Set(static_cast<double>(count));
      }
    }
    // Remembers which gauges now exist, so the next pass can remove those whose group is neither
    // named nor changed by then.
    of.published.clear();
    for (const auto& [group, count] : counts) of.published.insert(group);
    of.changed.clear();
  }
  if (metrics_.last_pass_end != nullptr) {
    metrics_.last_pass_end->Set(
        std::chrono::duration<double>(env_->WallNow().time_since_epoch()).count());
  }
}

}  // namespace norvane::controller
