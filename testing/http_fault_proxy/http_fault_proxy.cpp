/*
 * Relays HTTP requests to an HTTPS server with a bearer token added, or answers them itself while
 * a matching refusal is set. The handler looks for a refusal first, then records the request, then
 * forwards it, so refused requests do not show up as forwarded. Watches are streamed on as data
 * arrives, while other answers are read whole before they go back. The handler runs on pool
 * threads while a test sets refusals and reads the record, so one mutex guards both.
 */
#include "http_fault_proxy/http_fault_proxy.h"

#include <httplib.h>

#include <fstream>

namespace norvane::testing {
namespace {

constexpr auto kSilentWatch = std::chrono::seconds(2);

std::unique_ptr<httplib::SSLClient> Upstream(const std::string& host, int port,
                                             const std::string& token) {
  auto client = std::make_unique<httplib::SSLClient>(host, port);
  client->enable_server_certificate_verification(false);  // the test server's own CA
  client->set_bearer_token_auth(token.c_str());
  client->set_connection_timeout(5);
  client->set_read_timeout(30);
  return client;
}

bool IsWatch(const httplib::Request& req) {
  return req.has_param("watch") &&
         (req.get_param_value("watch") == "1" || req.get_param_value("watch") == "true");
}

}  // namespace

HttpFaultProxy::HttpFaultProxy(std::string server_host, int server_port, std::string token)
    : server_host_(std::move(server_host)),
      server_port_(server_port),
      token_(std::move(token)),
      server_(std::make_unique<httplib::Server>()) {
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(100000);
  // The server takes ownership of the pool. A connection holds its worker while it is served, so a
  // running watch occupies one of the 16 until it ends.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    if (std::optional<Refusal> refusal = RefusalOf(req.method + " " + req.path)) {
      res.status = refusal->status;
      res.set_header("Retry-After", std::to_string(refusal->retry_after_seconds));
      res.set_content(R"({"kind":"Status","apiVersion":"v1","status":"Failure",)"
                      R"("message":"Too many requests, please try again later.",)"
                      R"("reason":"TooManyRequests","code":)" +
                          std::to_string(refusal->status) + "}",
                      "application/json");
      return;
    }
    // Recorded before the server is contacted, so a request that ends in 502 is listed as well.
    Record(req.method, req.path);
    if (req.method == "GET" && IsWatch(req)) {
      // The provider runs after this handler has returned, so it captures its own copy of the
      // target, query included.
      const std::string target = req.target;
      res.set_chunked_content_provider(
          "application/json", [this, target](size_t, httplib::DataSink& sink) {
            auto upstream = Upstream(server_host_, server_port_, token_);
            // Replaces the 30 seconds set in Upstream: after two seconds without data Get returns,
            // and done() then ends the client's stream in the normal way.
            upstream->set_read_timeout(kSilentWatch);
            upstream->Get(target.c_str(), [&](const char* data, size_t length) {
              // A false result, as when the client has gone, makes httplib abandon the upstream
              // request.
              return sink.write(data, length);
            });
            sink.done();
            return true;
          });
      return;
    }
    auto upstream = Upstream(server_host_, server_port_, token_);
    httplib::Headers headers;
    const std::string content_type = req.get_header_value("Content-Type");
    const char* target = req.target.c_str();
    const char* type = content_type.c_str();
    httplib::Result result =
        req.method == "GET"      ? upstream->Get(target, headers)
        : req.method == "DELETE" ? upstream->Delete(target, headers)
        : req.method == "PATCH"  ? upstream->Patch(target, headers, req.body, type)
        : req.method == "PUT"    ? upstream->Put(target, headers, req.body, type)
                                 : upstream->Post(target, headers, req.body, type);
    // No result means no HTTP answer came, for example after a failed connection or a timeout. An
    // error status from the server is a result and is passed on unchanged.
    if (!result) {
      res.status = 502;
      res.set_content(httplib::to_string(result.error()), "text/plain");
      return;
    }
    // Status, body and content type go back to the client; other upstream headers are dropped.
    res.status = result->status;
    res.set_content(result->body, result->get_header_value("Content-Type").c_str());
  };
  server_->Get(".*", handler);
  server_->Patch(".*", handler);
  server_->Put(".*", handler);
  server_->Post(".*", handler);
  server_->Delete(".*", handler);
  // Binding before the thread starts makes the port known when the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the accept loop runs would be lost and leave join() waiting.
  for (int i = 0; i < 1000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpFaultProxy::~HttpFaultProxy() {
  // Ends listen_after_bind so that join can return; the thread must be gone before the members its
  // handlers use are destroyed.
  server_->stop();
  thread_.join();
}

void HttpFaultProxy::Refuse(int status, int retry_after_seconds,
                            std::vector<std::string> requests) {
  std::lock_guard lock(mutex_);
  refusal_ = Refusal{status, retry_after_seconds, std::move(requests)};
}

void HttpFaultProxy::Forward() {
  std::lock_guard lock(mutex_);
  refusal_.reset();
}

std::vector<HttpFaultProxy::Forwarded> HttpFaultProxy::ForwardedRequests() const {
  std::lock_guard lock(mutex_);
  return forwarded_;
}

std::optional<HttpFaultProxy::Refusal> HttpFaultProxy::RefusalOf(const std::string& request) const {
  std::lock_guard lock(mutex_);
  if (!refusal_) return std::nullopt;
  // Returns a copy, which the handler can use after the lock is released. As a prefix, "GET
  // /api/v1/nodes" also matches "GET /api/v1/nodes/n1" but not a PATCH of that Node.
  if (refusal_->requests.empty()) return refusal_;
  for (const std::string& prefix : refusal_->requests) {
    if (request.starts_with(prefix)) return refusal_;
  }
  return std::nullopt;
}

void HttpFaultProxy::Record(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  forwarded_.push_back({method + " " + path, std::chrono::steady_clock::now()});
}

std::string KubeconfigForRelay(int port, const std::string& dir) {
  // The port in the name keeps the files of several relays in one directory apart.
  const std::string path = dir + "/kubeconfig-relay-" + std::to_string(port);
  std::ofstream(path) << "apiVersion: v1\nkind: Config\n"
                      << "clusters:\n- name: relay\n  cluster:\n    server: http://127.0.0.1:"
                      << port << "\n"
                      << "users:\n- name: relay\n  user: {}\n"
                      << "contexts:\n- name: relay\n  context:\n    cluster: relay\n"
                      << "    user: relay\ncurrent-context: relay\n";
  return path;
}

}  // namespace norvane::testing
