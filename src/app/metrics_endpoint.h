#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/http_server.h"
#include "base/result.h"
#include "env/env.h"
#include "metrics/registry.h"

namespace norvane::app {

// The HTTP listener that serves GET and HEAD /metrics from a registry; every other path or
// method is 404, a request with a body 413, a head over 8 KiB 431 (see HttpServer for the
// limits a client meets).
class MetricsEndpoint {
 public:
  // Binds ip:port and serves on a thread of its own. The error reads like the health
  // listener's.
  static Result<std::unique_ptr<MetricsEndpoint>> Listen(const std::string& ip, std::int64_t port,
                                                         const metrics::Registry& registry,
                                                         std::shared_ptr<Env> env,
                                                         HttpServerOptions options = {});

  // Closes the listener and its connections; waits for no client, only for a scrape's
  // rendering in progress.
  void Stop() { server_->Stop(); }
  int Port() const { return server_->Port(); }

 private:
  explicit MetricsEndpoint(std::unique_ptr<HttpServer> server) : server_(std::move(server)) {}
  std::unique_ptr<HttpServer> server_;
};

}  // namespace norvane::app
