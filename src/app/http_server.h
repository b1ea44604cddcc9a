#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "env/env.h"

namespace norvane::app {

struct HttpRequest {
  std::string_view method;
  std::string_view path;  // without the query
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;  // not sent in answer to HEAD; its length is
};

// What one client may take from the server.
struct HttpServerOptions {
  // The request line and header fields; a longer head is answered 431.
  std::size_t max_head_bytes = 8 * 1024;
  // From the moment a connection can send a request (accepted, or the previous response
  // sent) until its response has been sent: a client idle, slow to send or slow to read for
  // that long is closed.
  std::chrono::milliseconds request_timeout{5000};
  // Open connections; a new one beyond them pushes out one that has sent nothing, else one
  // that has sent part of a request, the oldest first.
  std::size_t max_connections = 64;
  // After a refusal the server stops sending and reads and drops what the client still sends
  // for up to this long and this much, so the client reads the refusal before the close.
  std::chrono::milliseconds linger{1000};
  std::size_t linger_bytes = 1024 * 1024;
  // The longest the loop waits without looking at the clock; tests on a fake clock set it
  // short.
  std::chrono::milliseconds clock_check{std::chrono::hours(1)};
};

// A small HTTP/1.1 server for requests without a body, all on one thread that never blocks on
// a client (non-blocking sockets and poll): a handler's answer is the only work it waits for.
// A request with a body (413), a head beyond its limit (431) or a malformed head (400) is
// answered at once without reading further, and its connection closed. Pipelined requests are
// answered in order on the same connection.
class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Listens on `address` ("host:port", IPv6 hosts in brackets; port 0 picks one) and serves
  // on a thread of its own. The error reads "listen tcp <address>: bind: ...".
  static Result<std::unique_ptr<HttpServer>> Listen(const std::string& address,
                                                    HttpServerOptions options, Handler handler,
                                                    std::shared_ptr<Env> env);
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port listened on.
  int Port() const { return port_; }

  // Closes the listener and every connection. Waits only for a handler's answer in progress.
  void Stop();

 private:
  class Loop;
  HttpServer(std::unique_ptr<Loop> loop, int port);

  std::unique_ptr<Loop> loop_;
  int port_;
  std::thread thread_;
};

}  // namespace norvane::app
