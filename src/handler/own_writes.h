#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kube/objects.h"

namespace norvane::handler {

// The Nodes as the API server answered this daemon's own writes, kept until the watch's copy
// catches up. Both handlers write a node in the same pass, so the pass that the echo of one
// write starts often finds in the cache a node without the other write: computed from that
// copy, the labels would be sent again and the taints' test would fail. Computed from the
// newer answer, neither happens. Safe for concurrent use.
class OwnWrites {
 public:
  // Keeps `written`, the answer to a write, unless an answer as new for its node is kept.
  void Remember(std::shared_ptr<const kube::Node> written);

  // The kept answer for the node of `cached` when it is newer than `cached`, else `cached`.
  // Answers the watch has passed are dropped: the watch brings a resource's changes in the
  // order of their resourceVersion, so a cached node as new as a kept answer means the cache
  // holds that write, or the node is gone.
  std::shared_ptr<const kube::Node> Freshest(std::shared_ptr<const kube::Node> cached);

 private:
  void DropPassed();  // under mutex_

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const kube::Node>> answers_;
  std::uint64_t watched_up_to_ = 0;  // the newest resourceVersion a cached node has shown
  std::size_t drop_at_ = 64;         // the size at which passed answers are dropped
};

}  // namespace norvane::handler
