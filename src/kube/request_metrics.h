#pragma once

#include <array>
#include <atomic>
#include <optional>
#include <string_view>

#include "metrics/registry.h"

namespace norvane::kube {

// Where the client counts its requests; null families are not measured.
struct ClientMetrics {
  metrics::Family<metrics::Counter>* requests = nullptr;   // labels: verb, code
  metrics::Family<metrics::Histogram>* latency = nullptr;  // labels: verb
};

// Counts each response (each attempt) by verb and HTTP status code ("<error>" when no
// response came) and observes its latency. A child is looked up the first time its labels
// occur and kept, so later requests with the same labels take no lock.
class RequestMetrics {
 public:
  explicit RequestMetrics(ClientMetrics metrics) : metrics_(metrics) {}

  // `status` 0: no response. `seconds` absent for a watch, whose length is not a latency.
  void Record(std::string_view verb, long status, std::optional<double> seconds) const;

 private:
  static constexpr std::array<std::string_view, 6> kVerbs = {"GET",  "PATCH",  "PUT",
                                                             "POST", "DELETE", "WATCH"};
  static constexpr std::array<long, 16> kCodes = {0,   200, 201, 400, 401, 403, 404, 409,
                                                  410, 422, 429, 500, 502, 503, 504, -1};

  const ClientMetrics metrics_;
  // By verb, then code (the last slot for any other code, looked up each time).
  mutable std::array<std::array<std::atomic<metrics::Counter*>, kCodes.size()>, kVerbs.size()>
      counters_{};
  mutable std::array<std::atomic<metrics::Histogram*>, kVerbs.size()> latencies_{};
};

}  // namespace norvane::kube
