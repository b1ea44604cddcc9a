#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "consul_server/unix_relay.h"
#include "pki/test_pki.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace norvane::testing {

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;                                 // decoded
  std::string query;                                // as sent, without the "?"; empty when none
  std::multimap<std::string, std::string> params;   // decoded query parameters
  std::multimap<std::string, std::string> headers;  // names as sent

  // The first value of a header, names compared without case; nullopt when absent.
  std::optional<std::string> Header(const std::string& name) const;
};

enum class ConsulTransport { kHttp, kHttps, kUnix };

// How a ConsulServer serves.
struct ConsulServerOptions {
  ConsulTransport transport = ConsulTransport::kHttp;
  std::string datacenter = "dc1";
  // When set, KV requests need this token (X-Consul-Token, "Authorization: Bearer" or
  // ?token=): none answers 403 "Permission denied", another one 403 "ACL not found".
  std::string required_token{};
  // kHttps: where the test certificates are written (an existing directory).
  std::string tls_dir{};
  // kHttps: ask for a client certificate signed by the test authority.
  bool require_client_cert = false;
  // kUnix: the socket path.
  std::string unix_socket_path{};
};

// A local Consul agent for tests: the KV endpoints (GET with ?recurse and ?raw, PUT with
// ?flags, DELETE with ?recurse), GET /v1/status/leader, the dc parameter, ACL tokens and the
// 512 KiB value limit, answered the way Consul's HTTP API does. Serves plain HTTP or HTTPS on
// 127.0.0.1 (a free port), or plain HTTP on a Unix socket. Safe for concurrent use.
class ConsulServer {
 public:
  using Transport = ConsulTransport;
  using Options = ConsulServerOptions;

  static constexpr size_t kMaxValueSize = 512 * 1024;

  explicit ConsulServer(Options options = {});
  ~ConsulServer();
  ConsulServer(const ConsulServer&) = delete;
  ConsulServer& operator=(const ConsulServer&) = delete;

  Status Start();
  // Stops serving; stalled requests are let go first. Idempotent.
  void Stop();

  // The address to configure a client with: "http://127.0.0.1:<port>",
  // "https://127.0.0.1:<port>" or "unix://<socket path>".
  std::string Url() const;
  int Port() const { return port_; }
  const TestPki& Pki() const { return pki_; }

  // Direct access to the store, bypassing HTTP.
  void PutValue(const std::string& key, const std::string& value, uint64_t flags = 0);
  std::optional<std::string> Value(const std::string& key) const;
  std::vector<std::string> Keys() const;

  // The JSON text answered by GET /v1/status/leader ("127.0.0.1:8300" by default).
  void SetLeader(const std::string& leader);

  // Every request answers status and body until ClearFailure (after being recorded).
  void FailWith(int status, std::string body);
  void ClearFailure();

  // While stalled, requests wait (after being recorded) until Stall(false) or Stop.
  void Stall(bool stalled);
  // Waits until at least n requests are stalled; false when timeout passes first.
  bool WaitForStalled(size_t n, std::chrono::milliseconds timeout);

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

 private:
  struct Entry {
    std::string value;
    uint64_t flags = 0;
    uint64_t create_index = 0;
    uint64_t modify_index = 0;
  };

  bool PreRoute(const httplib::Request& req, httplib::Response& res);
  bool Authorized(const httplib::Request& req, httplib::Response& res) const;
  void HandleGet(const httplib::Request& req, httplib::Response& res);
  void HandlePut(const httplib::Request& req, httplib::Response& res);
  void HandleDelete(const httplib::Request& req, httplib::Response& res);
  void HandleLeader(httplib::Response& res);
  // Stores a value under the lock held by the caller.
  void PutLocked(const std::string& key, const std::string& value, uint64_t flags);

  Options options_;
  TestPki pki_;
  std::unique_ptr<httplib::Server> server_;
  UnixRelay relay_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stall_cv_;
  std::map<std::string, Entry> store_;
  uint64_t index_ = 10;
  std::string leader_ = "127.0.0.1:8300";
  std::optional<std::pair<int, std::string>> failure_;
  bool stalled_ = false;
  bool stopping_ = false;
  size_t stalled_count_ = 0;
  std::vector<RecordedRequest> requests_;
};

}  // namespace norvane::testing
