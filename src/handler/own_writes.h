#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kube/objects.h"

namespace norvane::handler {

// What the API server answered to this daemon's own writes of each Node, kept until the
// watch's copy catches up. Both handlers write a node in one pass, and the echo of one write
// often starts the next pass while the cache still lacks the other: computed from that copy,
// the labels would be sent again and the taints' test would fail. Such a pass can wait for
// the echo that is still to come. Safe for concurrent use.
class OwnWrites {
 public:
  // Keeps `written`, the answer to a write, unless an answer as new for its node is kept.
  void Remember(std::shared_ptr<const kube::Node> written);

  // Whether an answer newer than `cached` is kept for its node: the watch has yet to bring
  // that write. Answers the watch has passed are dropped: it brings a resource's changes in
  // the order of their resourceVersion, so a cached node as new as a kept answer means the
  // cache holds that write, or the node is gone.
  bool IsBehind(const kube::Node& cached);

 private:
  void DropPassed();  // under mutex_

  std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> answers_;  // node name -> resourceVersion
  std::uint64_t watched_up_to_ = 0;  // the newest resourceVersion a cached node has shown
  std::size_t drop_at_ = 64;         // the size at which passed answers are dropped
};

}  // namespace norvane::handler
