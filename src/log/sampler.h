#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "log/level.h"

namespace norvane::log::detail {

// Bounds repeated lines: per level and message, within a one-second window that starts at
// the pair's first line, the first 100 lines pass, then every 100th.
class Sampler {
 public:
  using Clock = std::chrono::steady_clock;

  bool Allow(Level level, std::string_view message, Clock::time_point now);

 private:
  struct Counter {
    Clock::time_point reset_at;
    std::uint64_t count = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Counters = std::unordered_map<std::string, Counter, Hash, std::equal_to<>>;

  std::mutex mu_;
  Counters counters_[kLevelCount];
  Clock::time_point next_sweep_;
};

}  // namespace norvane::log::detail
