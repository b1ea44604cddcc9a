/*
 * Serves a metrics registry over HTTP: the handler given to HttpServer renders the registry afresh
 * on each GET or HEAD of /metrics and answers 404 to the rest.
 */
#include "app/metrics_endpoint.h"

namespace norvane::app {

Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::Listen(const std::string& ip,
                                                                 std::int64_t port,
                                                                 const metrics::Registry& registry,
                                                                 std::shared_ptr<Env> env,
                                                                 HttpServerOptions options) {
  const bool v6 = ip.find(':') != std::string::npos;
  // "::1" and 9090 give "[::1]:9090"; the brackets keep the address's colons apart from the
  // port's.
  const std::string address = (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
  // The handler holds a reference to the registry, which must therefore outlive the server.
  Result<std::unique_ptr<HttpServer>> server = HttpServer::Listen(
      address, options,
      [&registry](const HttpRequest& request) {
        if (request.path != "/metrics" || (request.method != "GET" && request.method != "HEAD")) {
          return HttpResponse{
              .status = 404, .content_type = "text/plain; charset=utf-8", .body = "not found\n"};
        }
        return HttpResponse{
            .status = 200, .content_type = metrics::kContentType, .body = registry.Render()};
      },
      std::move(env));
  if (!server.ok()) return server.error();
  // The constructor is private, out of make_unique's reach.
  return std::unique_ptr<MetricsEndpoint>(new MetricsEndpoint(std::move(*server)));
}

}  // namespace norvane::app
