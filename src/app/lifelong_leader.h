#pragma once

#include <functional>

#include "base/stop_signal.h"
#include "kube/elector.h"

namespace norvane::app {

// The elector of a daemon without leader election: it leads at once and for the process's
// whole life, so its one term never ends while the process runs and the work of that term
// ends with the process.
class LifelongLeader final : public kube::Elector {
 public:
  explicit LifelongLeader(std::function<void()> on_started_leading);

  // Starts leading, then waits for `stop`; leadership outlives the return.
  void Run(const StopSignal& stop) override;

 private:
  const std::function<void()> on_started_leading_;
};

}  // namespace norvane::app
