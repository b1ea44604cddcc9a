#pragma once

// Rate limiters of the work queue, with client-go's numbers: per-item exponential
// back-off, a token bucket shared by all items, and the larger of several limiters.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "env/env.h"

namespace norvane::kube {

template <typename T, typename Hash = std::hash<T>, typename Eq = std::equal_to<T>>
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // How long the item should wait before it is added again; records one more failure.
  virtual Env::Duration When(const T& item) = 0;
  // Clears the item's failure record.
  virtual void Forget(const T& item) = 0;
  // Failures recorded for the item since it was last forgotten.
  virtual int NumRequeues(const T& item) const = 0;
};

// base x 2^n for the item's n-th failure (n from 0), capped at `max`.
template <typename T, typename Hash = std::hash<T>, typename Eq = std::equal_to<T>>
class ItemExponentialFailureRateLimiter : public RateLimiter<T, Hash, Eq> {
 public:
  ItemExponentialFailureRateLimiter(Env::Duration base, Env::Duration max)
      : base_(base), max_(max) {}

  Env::Duration When(const T& item) override {
    std::lock_guard lock(mutex_);
    const int exp = failures_[item]++;
    // In floating point: 2^n overflows any integer long before the cap stops mattering.
    const double backoff = static_cast<double>(base_.count()) * std::pow(2.0, exp);
    if (backoff >= static_cast<double>(max_.count())) return max_;
    return Env::Duration(static_cast<Env::Duration::rep>(backoff));
  }

  void Forget(const T& item) override {
    std::lock_guard lock(mutex_);
    failures_.erase(item);
  }

  int NumRequeues(const T& item) const override {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(item);
    return it == failures_.end() ? 0 : it->second;
  }

 private:
  const Env::Duration base_;
  const Env::Duration max_;
  mutable std::mutex mutex_;
  std::unordered_map<T, int, Hash, Eq> failures_;
};

// A token bucket refilled at `rate` tokens per second up to `burst`, full at the start.
// Every reservation takes one token; the bucket may go into debt, and the debt is the
// wait (golang.org/x/time/rate's Reserve).
class TokenBucket {
 public:
  TokenBucket(double rate, int burst, std::shared_ptr<Env> env);
  // Takes one token; returns how long until it is available (zero when it is now).
  Env::Duration Reserve();

 private:
  const double rate_;
  const double burst_;
  const std::shared_ptr<Env> env_;
  std::mutex mutex_;
  double tokens_;
  Env::MonoTime last_;
};

template <typename T, typename Hash = std::hash<T>, typename Eq = std::equal_to<T>>
class BucketRateLimiter : public RateLimiter<T, Hash, Eq> {
 public:
  BucketRateLimiter(double rate, int burst, std::shared_ptr<Env> env)
      : bucket_(rate, burst, std::move(env)) {}
  Env::Duration When(const T&) override { return bucket_.Reserve(); }
  void Forget(const T&) override {}
  int NumRequeues(const T&) const override { return 0; }

 private:
  TokenBucket bucket_;
};

// The longest wait of all limiters; every limiter records every failure.
template <typename T, typename Hash = std::hash<T>, typename Eq = std::equal_to<T>>
class MaxOfRateLimiter : public RateLimiter<T, Hash, Eq> {
 public:
  using Limiter = RateLimiter<T, Hash, Eq>;
  explicit MaxOfRateLimiter(std::vector<std::unique_ptr<Limiter>> limiters)
      : limiters_(std::move(limiters)) {}

  Env::Duration When(const T& item) override {
    Env::Duration longest{0};
    for (auto& limiter : limiters_) longest = std::max(longest, limiter->When(item));
    return longest;
  }

  void Forget(const T& item) override {
    for (auto& limiter : limiters_) limiter->Forget(item);
  }

  int NumRequeues(const T& item) const override {
    int most = 0;
    for (const auto& limiter : limiters_) most = std::max(most, limiter->NumRequeues(item));
    return most;
  }

 private:
  std::vector<std::unique_ptr<Limiter>> limiters_;
};

// client-go's default controller limiter: per item 5 ms x 2^n capped at 1000 s, and a
// bucket of 10 tokens per second holding 100.
template <typename T, typename Hash = std::hash<T>, typename Eq = std::equal_to<T>>
std::unique_ptr<RateLimiter<T, Hash, Eq>> DefaultControllerRateLimiter(std::shared_ptr<Env> env) {
  using namespace std::chrono_literals;
  std::vector<std::unique_ptr<RateLimiter<T, Hash, Eq>>> limiters;
  limiters.push_back(std::make_unique<ItemExponentialFailureRateLimiter<T, Hash, Eq>>(5ms, 1000s));
  limiters.push_back(std::make_unique<BucketRateLimiter<T, Hash, Eq>>(10.0, 100, std::move(env)));
  return std::make_unique<MaxOfRateLimiter<T, Hash, Eq>>(std::move(limiters));
}

}  // namespace norvane::kube
