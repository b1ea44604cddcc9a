/*
 * Holds the keys whose turn is running in one set: Take blocks while its key is there, and End
 * removes it.
 */
#include "controller/node_turns.h"

namespace norvane::controller {

NodeTurns::Turn NodeTurns::Take(const std::string& key) {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return !running_.contains(key); });
  running_.insert(key);
  return Turn(*this, key);
}

void NodeTurns::End(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    running_.erase(key);
  }
  // Waiters for different keys share this condition variable, so waking just one could pick a
  // thread whose key is still taken.
  ended_.notify_all();
}

}  // namespace norvane::controller
