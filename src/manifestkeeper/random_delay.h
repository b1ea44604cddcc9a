#pragma once

#include <chrono>

#include "env/env.h"

namespace norvane::manifestkeeper {

// The random part of the keeper's period, from the environment's random source: a whole number
// of seconds drawn uniformly from 0 to 59, or 60 when the source fails.
std::chrono::seconds DrawDelay(Env& env);

}  // namespace norvane::manifestkeeper
