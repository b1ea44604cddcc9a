/*
 * Limits events per object with token buckets whose refill is worked out on each call from the
 * time elapsed.
 */
#include "events/spam_filter.h"

#include <algorithm>

namespace norvane::events {

SpamFilter::SpamFilter(int burst, Env::Duration refill_every, std::size_t capacity)
    : burst_(burst), refill_every_(refill_every), buckets_(capacity) {}

bool SpamFilter::Allow(const std::string& object, Env::MonoTime now) {
  Bucket& bucket = buckets_.GetOrMake(object, [&] { return Bucket{double(burst_), now}; });
  if (refill_every_.count() > 0 && now > bucket.refilled) {
    // With a refill every 5 minutes, 4 minutes earn 0.8 of a token, which is kept towards the next
    // one.
    const double earned = std::chrono::duration<double>(now - bucket.refilled) /
                          std::chrono::duration<double>(refill_every_);
    bucket.tokens = std::min<double>(burst_, bucket.tokens + earned);
  }
  bucket.refilled = now;
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

}  // namespace norvane::events
