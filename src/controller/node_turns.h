#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_set>

namespace norvane::controller {

// One pass of a node at a time. The two workers take "create" and "update" Events of the
// same node from different queues; two passes of one node side by side would write it from
// two copies, each missing the other's writes.
class NodeTurns {
 public:
  // Ends a turn when it goes.
  class Turn {
   public:
    Turn(NodeTurns& turns, std::string key) : turns_(turns), key_(std::move(key)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { turns_.End(key_); }

   private:
    NodeTurns& turns_;
    const std::string key_;
  };

  // Waits while another turn of `key` runs.
  [[nodiscard]] Turn Take(const std::string& key);

 private:
  void End(const std::string& key);

  std::mutex mutex_;
  std::condition_variable ended_;
  std::unordered_set<std::string> running_;
};

}  // namespace norvane::controller
