#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace norvane::testing {

// A plain-HTTP relay on 127.0.0.1 (a free port) in front of a Kubernetes API server, reached
// over HTTPS with a bearer token: a client of http://127.0.0.1:Port() without credentials acts
// as that token's user. On demand it answers every request itself, as an overloaded API server
// does (429 with Retry-After), and it records each request it forwarded and when, so a test
// sees what reached the server. Watches are relayed as they stream; one silent for two seconds
// ends, as a server may end a watch.
class HttpFaultProxy {
 public:
  HttpFaultProxy(std::string server_host, int server_port, std::string token);
  ~HttpFaultProxy();
  HttpFaultProxy(const HttpFaultProxy&) = delete;
  HttpFaultProxy& operator=(const HttpFaultProxy&) = delete;

  int Port() const { return port_; }

  // From now on each request whose "METHOD path" begins with one of `requests` (every request
  // when empty) is answered `status` with Retry-After: `retry_after_seconds`.
  void Refuse(int status, int retry_after_seconds, std::vector<std::string> requests = {});
  // Forwards every request again.
  void Forward();

  struct Forwarded {
    std::string request;  // "PATCH /api/v1/nodes/n1"
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Forwarded> ForwardedRequests() const;

 private:
  struct Refusal {
    int status;
    int retry_after_seconds;
    std::vector<std::string> requests;
  };
  // The refusal that applies to "METHOD path", if any.
  std::optional<Refusal> RefusalOf(const std::string& request) const;
  void Record(const std::string& method, const std::string& path);

  const std::string server_host_;
  const int server_port_;
  const std::string token_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::optional<Refusal> refusal_;
  std::vector<Forwarded> forwarded_;
};

// A kubeconfig in `dir` whose only cluster is the relay on 127.0.0.1:`port`, without
// credentials.
std::string KubeconfigForRelay(int port, const std::string& dir);

}  // namespace norvane::testing
