#include "manifestkeeper/random_delay.h"

#include <cstdint>
#include <span>

namespace norvane::manifestkeeper {

std::chrono::seconds DrawDelay(Env& env) {
  constexpr std::uint8_t kBound = 60;
  constexpr std::uint8_t kMask = 63;  // the bits that span 0..59
  // Masked bytes of 60..63 are drawn again, so every value stays equally likely.
  for (;;) {
    std::uint8_t byte = 0;
    if (!env.RandomBytes(std::span(&byte, 1))) return std::chrono::seconds(kBound);
    byte &= kMask;
    if (byte < kBound) return std::chrono::seconds(byte);
  }
}

}  // namespace norvane::manifestkeeper
