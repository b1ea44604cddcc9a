#pragma once

#include "base/stop_signal.h"

namespace norvane::kube {

// What decides when this process does the work that one host at a time may do: it calls the
// callbacks it was built with as leadership starts and ends.
class Elector {
 public:
  virtual ~Elector() = default;

  // Leads when it may, until `stop` closes. Call once.
  virtual void Run(const StopSignal& stop) = 0;
};

}  // namespace norvane::kube
