#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "env/env.h"
#include "handler/observer.h"
#include "metrics/registry.h"

namespace norvane::controller {

// Drift as metrics, by group name (from the operator's documents) and handler; node names are
// never labels. Null families are not measured.
struct DriftMetrics {
  metrics::Family<metrics::Gauge>* group_nodes = nullptr;          // {group, handler}
  metrics::Family<metrics::Gauge>* group_nodes_changed = nullptr;  // {group, handler}
  metrics::Gauge* last_pass_end = nullptr;                         // seconds since the epoch
};

// Counts the nodes each group names and the nodes the handlers changed, and publishes the
// changes when a pass over every node ends. A pass is the handling of what the informer's
// first list or one of its resyncs delivered; the changes of a pass are those made since the
// previous pass ended, watch events among them. Nodes that no group names count under the
// group "". Children of groups that left the desired state are removed.
class PassDrift final : public handler::Observer {
 public:
  PassDrift(DriftMetrics metrics, std::shared_ptr<Env> env);

  void StateRead(handler::Half half,
                 const std::map<std::string, std::size_t>& nodes_by_group) override;
  void NodeChanged(const handler::NodeChange& change) override;

  // Publishes the changes counted since the previous end, and the time.
  void PassEnded();

 private:
  struct PerHalf {
    std::map<std::string, std::size_t> named;              // group -> nodes, as last read
    std::map<std::string, std::set<std::string>> changed;  // group -> nodes, this pass
    std::set<std::string> published;                       // groups with a changed child
  };
  PerHalf& Of(handler::Half half) { return halves_[half == handler::Half::kLabels ? 0 : 1]; }

  const DriftMetrics metrics_;
  const std::shared_ptr<Env> env_;
  std::mutex mutex_;
  std::array<PerHalf, 2> halves_;  // guarded by mutex_
};

}  // namespace norvane::controller
