/*
 * Turns one finished attempt into a counter increment and, when a duration is given, a histogram
 * observation. Pointers to children are cached in atomic slots, so concurrent callers share them
 * without a lock here.
 */
#include "kube/request_metrics.h"

#include <algorithm>
#include <string>

namespace norvane::kube {
namespace {

std::string CodeText(long status) { return status == 0 ? "<error>" : std::to_string(status); }

}  // namespace

void RequestMetrics::Record(std::string_view verb, long status,
                            std::optional<double> seconds) const {
  const auto verb_at = std::find(kVerbs.begin(), kVerbs.end(), verb);
  // A verb outside kVerbs is dropped: neither counted nor timed.
  if (verb_at == kVerbs.end()) return;
  const std::size_t v = static_cast<std::size_t>(verb_at - kVerbs.begin());
  if (metrics_.requests != nullptr) {
    const auto code_at = std::find(kCodes.begin(), kCodes.end() - 1, status);
    const std::size_t c = static_cast<std::size_t>(code_at - kCodes.begin());
    // The search leaves out the last entry, so an unlisted status such as 418 stops at index 15
    // and takes this uncached path.
    if (code_at == kCodes.end() - 1) {
      metrics_.requests->With({std::string(verb), CodeText(status)}).Inc();
    } else {
      // Pairs with the release store below.
      metrics::Counter* counter = counters_[v][c].load(std::memory_order_acquire);
      if (counter == nullptr) {
        counter = &metrics_.requests->With({std::string(verb), CodeText(status)});
        counters_[v][c].store(counter, std::memory_order_release);
      }
      counter->Inc();
    }
  }
  if (metrics_.latency != nullptr && seconds) {
    metrics::Histogram* histogram = latencies_[v].load(std::memory_order_acquire);
    if (histogram == nullptr) {
      histogram = &metrics_.latency->With({std::string(verb)});
      latencies_[v].store(histogram, std::memory_order_release);
    }
    histogram->Observe(*seconds);
  }
}

}  // namespace norvane::kube
