#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::log {

// Paces a line that may repeat for as long as a fault lasts: each distinct text passes at most
// once per period, and the line that passes tells how many were held back since the last one.
// Not safe for concurrent use: one per thread that logs.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Pacer(Clock::duration period) : period_(period) {}

  // Whether a line with `text` is due at `now`; when it is, the number of lines of that text
  // held back since the last one passed.
  std::optional<std::uint64_t> Allow(std::string_view text, Clock::time_point now);

 private:
  struct Entry {
    Clock::time_point passed;
    std::uint64_t held_back = 0;
  };

  const Clock::duration period_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace norvane::log
