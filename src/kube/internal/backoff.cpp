/*
 * Each call to Next returns a wait and stores the doubled base for the following call, so the
 * waits depend on the order of calls and on the clock.
 */
#include "kube/internal/backoff.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace norvane::kube::internal {

Backoff::Backoff(BackoffOptions options, std::shared_ptr<Env> env, std::function<double()> jitter)
    : options_(options), env_(std::move(env)), jitter_(std::move(jitter)), next_(options.initial) {
  if (!jitter_) jitter_ = [env = env_] { return env->RandomFraction(); };
}

std::chrono::milliseconds Backoff::Next(bool answered) {
  const auto now = env_->MonoNow();
  if (started_ && now - last_start_ > options_.reset) next_ = options_.initial;
  started_ = true;
  last_start_ = now;
  // With the defaults, a stored base of 12.8 s and an unanswered failure give 2 s and leave 4 s
  // stored, so the lower cap also shortens later answered waits.
  const std::chrono::milliseconds base =
      std::min(next_, answered ? options_.max : options_.max_unanswered);
  next_ = std::min(base * 2, options_.max);
  return base + std::chrono::milliseconds(
                    static_cast<std::int64_t>(jitter_() * static_cast<double>(base.count())));
}

}  // namespace norvane::kube::internal
