#pragma once

#include "metrics/metric.h"

namespace norvane::handler {

// What a node handler counts, each value resolved to its labels by the caller. A null
// pointer is not measured.
struct HandlerMetrics {
  metrics::Counter* patches_ok = nullptr;
  metrics::Counter* patches_conflict = nullptr;
  metrics::Counter* patches_error = nullptr;
  metrics::Counter* skipped = nullptr;  // nodes that already had what their group wants
  metrics::Counter* state_reads_ok = nullptr;
  metrics::Counter* state_reads_error = nullptr;
  metrics::Gauge* state_read_time = nullptr;  // wall time of the last good read, in seconds
};

inline void Count(metrics::Counter* counter) {
  if (counter != nullptr) counter->Inc();
}

}  // namespace norvane::handler
