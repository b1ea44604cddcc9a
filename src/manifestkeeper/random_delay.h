#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

namespace norvane::manifestkeeper {

// Fills the buffer with random bytes; false when the source fails.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// The operating system's cryptographically secure random source (getrandom).
bool OsRandom(std::span<std::uint8_t> out);

// The random part of the keeper's period: a whole number of seconds drawn uniformly from 0 to
// 59, or 60 when the source fails.
std::chrono::seconds drawDelay(const RandomSource& random);

}  // namespace norvane::manifestkeeper
