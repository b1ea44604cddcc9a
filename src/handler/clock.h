#pragma once

#include <chrono>
#include <functional>

namespace norvane::handler {

// The wall clock and the pause the node handlers use; tests replace both.
struct Clock {
  std::function<std::chrono::system_clock::time_point()> Now;
  std::function<void(std::chrono::milliseconds)> Sleep;
};

Clock SystemClock();

}  // namespace norvane::handler
