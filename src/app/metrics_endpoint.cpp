#include "app/metrics_endpoint.h"

#include <httplib.h>
#include <sys/socket.h>

#include <thread>

#include "app/listen_probe.h"

namespace norvane::app {

MetricsEndpoint::MetricsEndpoint() : server_(std::make_shared<httplib::Server>()) {}

MetricsEndpoint::~MetricsEndpoint() { Stop(); }

Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::Listen(
    const std::string& ip, std::int64_t port, const metrics::Registry& registry) {
  const bool v6 = ip.find(':') != std::string::npos;
  const std::string address = (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
  if (Status probe = ProbeListen(address); !probe.ok()) return probe.error();
  std::unique_ptr<MetricsEndpoint> endpoint(new MetricsEndpoint());
  httplib::Server& server = *endpoint->server_;
  // Without SO_REUSEPORT (the library's default sets it) a second daemon on the same port
  // fails instead of sharing it.
  server.set_socket_options([](int sock) {
    const int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  // A slow or stalled scraper holds a worker for a few seconds at most.
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_keep_alive_max_count(10);
  server.Get("/metrics", [&registry](const httplib::Request&, httplib::Response& response) {
    response.set_content(registry.Render(), metrics::kContentType);
  });
  if (!server.bind_to_port(ip, static_cast<int>(port))) {
    return ListenError(address, "bind failed");
  }
  // The thread shares the server, so it may end after the endpoint.
  std::thread([server = endpoint->server_] { server->listen_after_bind(); }).detach();
  return endpoint;
}

void MetricsEndpoint::Stop() { server_->stop(); }

}  // namespace norvane::app
