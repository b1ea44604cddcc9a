#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norvane::handler {

// The part of a node that a node handler keeps.
enum class Half { kLabels, kTaints };

inline const char* HalfName(Half half) { return half == Half::kLabels ? "labels" : "taints"; }

// A node that a handler changed: labels set or removed, or a taint list replaced by another.
struct NodeChange {
  std::string node;
  std::string group;  // empty when no group names the node
  Half half = Half::kLabels;
  std::string summary;  // "set tier=gpu; removed old"
};

// What the node handlers tell besides their logs and counters: each desired state they read
// and each change they made. Called on the handlers' threads, so implementations are
// thread-safe and quick.
class Observer {
 public:
  virtual ~Observer() = default;
  // A desired state just read: the number of nodes each group names.
  virtual void StateRead(Half half, const std::map<std::string, std::size_t>& nodes_by_group) = 0;
  virtual void NodeChanged(const NodeChange& change) = 0;
};

using Observers = std::vector<std::shared_ptr<Observer>>;

}  // namespace norvane::handler
