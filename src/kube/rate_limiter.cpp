#include "kube/rate_limiter.h"

namespace norvane::kube {

TokenBucket::TokenBucket(double rate, int burst, const Clock& clock)
    : rate_(rate), burst_(burst), clock_(clock), tokens_(burst), last_(clock.Now()) {}

Clock::duration TokenBucket::Reserve() {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = clock_.Now();
  if (now > last_) {
    const double elapsed_ns = static_cast<double>((now - last_).count());
    tokens_ = std::min(burst_, tokens_ + elapsed_ns * rate_ / 1e9);
    last_ = now;
  }
  tokens_ -= 1;
  if (tokens_ >= 0) return Clock::duration::zero();
  // Rounded up, so a caller never comes back before its token exists.
  return Clock::duration(static_cast<Clock::duration::rep>(std::ceil(-tokens_ * 1e9 / rate_)));
}

}  // namespace norvane::kube
