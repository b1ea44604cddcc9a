#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "metrics/registry.h"

namespace httplib {
class Server;
}

namespace norvane::app {

// The HTTP listener that serves GET /metrics from a registry; every other request is 404.
class MetricsEndpoint {
 public:
  // Binds ip:port and serves on a thread of its own, which is never joined: a scrape in
  // progress never holds up the process' end. The error reads like the health listener's.
  static Result<std::unique_ptr<MetricsEndpoint>> Listen(const std::string& ip, std::int64_t port,
                                                         const metrics::Registry& registry);
  ~MetricsEndpoint();

  // Closes the listener; returns at once.
  void Stop();

 private:
  MetricsEndpoint();
  std::shared_ptr<httplib::Server> server_;
};

}  // namespace norvane::app
