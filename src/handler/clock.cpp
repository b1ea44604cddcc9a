/*
 * Builds the Clock that reads the system time and blocks the calling thread to pause.
 */
#include "handler/clock.h"

#include <thread>

namespace norvane::handler {

Clock SystemClock() {
  return Clock{
      .Now = [] { return std::chrono::system_clock::now(); },
      .Sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
  };
}

}  // namespace norvane::handler
