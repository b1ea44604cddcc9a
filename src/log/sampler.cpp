#include "log/sampler.h"

namespace norvane::log::detail {
namespace {

constexpr std::uint64_t kFirst = 100;
constexpr std::uint64_t kThereafter = 100;
constexpr auto kTick = std::chrono::seconds(1);
// Above this many distinct messages per level, counters of past windows are dropped, at
// most once per window so that many distinct messages cost no repeated sweeps.
constexpr std::size_t kSweepAbove = 4096;

}  // namespace

bool Sampler::Allow(Level level, std::string_view message, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Counters& counters = counters_[static_cast<int>(level)];
  auto it = counters.find(message);
  if (it == counters.end()) {
    if (counters.size() >= kSweepAbove && now >= next_sweep_) {
      std::erase_if(counters, [now](const auto& entry) { return entry.second.reset_at <= now; });
      next_sweep_ = now + kTick;
    }
    it = counters.emplace(std::string(message), Counter{now + kTick, 0}).first;
  } else if (now >= it->second.reset_at) {
    it->second = Counter{now + kTick, 0};
  }
  std::uint64_t n = ++it->second.count;
  return n <= kFirst || (n - kFirst) % kThereafter == 0;
}

}  // namespace norvane::log::detail
