#include "kube/rate_limiter.h"

namespace norvane::kube {

TokenBucket::TokenBucket(double rate, int burst, std::shared_ptr<Env> env)
    : rate_(rate), burst_(burst), env_(std::move(env)), tokens_(burst), last_(env_->MonoNow()) {}

Env::Duration TokenBucket::Reserve() {
  std::lock_guard lock(mutex_);
  const Env::MonoTime now = env_->MonoNow();
  if (now > last_) {
    const double elapsed_ns = static_cast<double>((now - last_).count());
    tokens_ = std::min(burst_, tokens_ + elapsed_ns * rate_ / 1e9);
    last_ = now;
  }
  tokens_ -= 1;
  if (tokens_ >= 0) return Env::Duration::zero();
  // Rounded up, so a caller never comes back before its token exists.
  return Env::Duration(static_cast<Env::Duration::rep>(std::ceil(-tokens_ * 1e9 / rate_)));
}

}  // namespace norvane::kube
