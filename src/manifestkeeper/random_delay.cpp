#include "manifestkeeper/random_delay.h"

#include <sys/random.h>

#include <cerrno>

namespace norvane::manifestkeeper {

bool OsRandom(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  return true;
}

std::chrono::seconds drawDelay(const RandomSource& random) {
  constexpr std::uint8_t kBound = 60;
  constexpr std::uint8_t kMask = 63;  // the bits that span 0..59
  // Masked bytes of 60..63 are drawn again, so every value stays equally likely.
  for (;;) {
    std::uint8_t byte = 0;
    if (!random(std::span(&byte, 1))) return std::chrono::seconds(kBound);
    byte &= kMask;
    if (byte < kBound) return std::chrono::seconds(byte);
  }
}

}  // namespace norvane::manifestkeeper
