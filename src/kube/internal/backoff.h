#pragma once

// The wait after a failed list or watch: client-go's reflector back-off, doubling from an
// initial wait to a cap, each wait jittered up to twice its length, starting over after a
// quiet period. Failures the server did not answer (refused or cut connections, time-outs)
// have a lower cap: retrying them costs the server nothing, and the wait after it comes
// back is what keeps the cache stale.

#include <chrono>
#include <functional>
#include <memory>

#include "env/env.h"

namespace norvane::kube::internal {

struct BackoffOptions {
  std::chrono::milliseconds initial{800};
  std::chrono::milliseconds max{30'000};
  std::chrono::milliseconds max_unanswered{2'000};
  // Starts again from `initial` when the last wait began more than this long ago.
  std::chrono::milliseconds reset{120'000};
};

class Backoff {
 public:
  // `jitter` returns a number in [0, 1); without it, `env` gives the jitter.
  Backoff(BackoffOptions options, std::shared_ptr<Env> env, std::function<double()> jitter = {});

  // The wait before the next attempt, after a failure that the server answered (an HTTP
  // status) or not.
  std::chrono::milliseconds Next(bool answered);

 private:
  const BackoffOptions options_;
  const std::shared_ptr<Env> env_;
  std::function<double()> jitter_;
  std::chrono::milliseconds next_;
  bool started_ = false;
  Env::MonoTime last_start_;
};

}  // namespace norvane::kube::internal
