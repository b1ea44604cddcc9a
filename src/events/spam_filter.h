#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "env/env.h"
#include "events/lru.h"

namespace norvane::events {

// client-go's spam filter: a token bucket per object (of `burst` tokens, one more every
// `refill_every`, full at first sight), so a flapping object cannot flood the API server with
// events. Buckets of at most `capacity` objects are kept. Not thread-safe.
class SpamFilter {
 public:
  SpamFilter(int burst, Env::Duration refill_every, std::size_t capacity);

  // Takes a token of `object`'s bucket at `now`; false when it is empty.
  bool Allow(const std::string& object, Env::MonoTime now);

 private:
  struct Bucket {
    double tokens;
    Env::MonoTime refilled;
  };
  const int burst_;
  const Env::Duration refill_every_;
  Lru<std::string, Bucket> buckets_;
};

}  // namespace norvane::events
