#include "log/pacer.h"

namespace norvane::log {
namespace {

// A fault with ever-changing texts (a counter, a time) must not grow the table for ever.
constexpr std::size_t kMostTexts = 64;

}  // namespace

std::optional<std::uint64_t> Pacer::Allow(std::string_view text, Clock::time_point now) {
  auto it = entries_.find(text);
  if (it == entries_.end()) {
    if (entries_.size() >= kMostTexts) {
      std::erase_if(entries_,
                    [&](const auto& entry) { return now - entry.second.passed >= period_; });
    }
    entries_.emplace(std::string(text), Entry{now, 0});
    return 0;
  }
  Entry& entry = it->second;
  if (now - entry.passed < period_) {
    ++entry.held_back;
    return std::nullopt;
  }
  const std::uint64_t held_back = entry.held_back;
  entry = Entry{now, 0};
  return held_back;
}

}  // namespace norvane::log
