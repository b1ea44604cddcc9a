/*
 * Imitates Consul's KV API with an in-memory store, served over plain HTTP, HTTPS or a Unix
 * socket. Start binds a free loopback port and serves from a background thread; for a Unix socket,
 * a relay forwards to that port. Requests pass PreRoute first, which records them and applies
 * failures, stalls and the datacenter check, then a handler that works on the ordered map store_.
 * Worker threads and test calls share this state under mu_.
 */
#include "consul_server/consul_server.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace norvane::testing {
namespace {

// [\s\S] also matches line breaks, which a plain dot would not, so a decoded key may contain them.
// The group may be empty, and the handlers deal with the empty key themselves.
constexpr const char* kKeyPattern = R"(/v1/kv/([\s\S]*))";

void Answer(httplib::Response& res, int status, const std::string& body,
            const char* content_type = "text/plain; charset=utf-8") {
  res.status = status;
  res.set_content(body, content_type);
}

void SetQueryHeaders(httplib::Response& res, uint64_t index) {
  res.set_header("X-Consul-Index", std::to_string(index));
  res.set_header("X-Consul-Knownleader", "true");
  res.set_header("X-Consul-Lastcontact", "0");
}

}  // namespace

// Scans instead of using find, because the multimap compares names by case: find("x-test") would
// miss "X-Test".
std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

ConsulServer::ConsulServer(Options options) : options_(std::move(options)) {}

ConsulServer::~ConsulServer() { Stop(); }

Status ConsulServer::Start() {
  if (options_.transport == Transport::kHttps) {
    Result<TestPki> pki = WriteTestPki(options_.tls_dir);
    if (!pki) return pki.error();
    pki_ = *pki;
    // Given a CA file, the server demands a client certificate signed by it; null means that none
    // is asked for.
    auto ssl = std::make_unique<httplib::SSLServer>(
        pki_.server_cert_file.c_str(), pki_.server_key_file.c_str(),
        options_.require_client_cert ? pki_.ca_file.c_str() : nullptr);
    if (!ssl->is_valid()) return Error("cannot set up the TLS server");
    // Without a session id context, clients that resume TLS sessions fail the handshake.
    static const unsigned char kSessionContext[] = "norvane-consul-test";
    SSL_CTX_set_session_id_context(ssl->ssl_context(), kSessionContext, sizeof kSessionContext - 1);
    server_ = std::move(ssl);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(1000);
  // Stop waits for idle kept-alive connections to time out: keep that short.
  server_->set_keep_alive_timeout(1);
  // Each kept-alive connection holds a worker: leave room for many clients at once.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Larger bodies must reach the handler, which answers them as Consul does.
  server_->set_payload_max_length(16 * kMaxValueSize);
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return PreRoute(req, res) ? httplib::Server::HandlerResponse::Handled
                              : httplib::Server::HandlerResponse::Unhandled;
  });
  server_->Get("/v1/status/leader",
               [this](const httplib::Request&, httplib::Response& res) { HandleLeader(res); });
  server_->Get(kKeyPattern, [this](const httplib::Request& req, httplib::Response& res) {
    HandleGet(req, res);
  });
  server_->Put(kKeyPattern, [this](const httplib::Request& req, httplib::Response& res) {
    HandlePut(req, res);
  });
  server_->Delete(kKeyPattern, [this](const httplib::Request& req, httplib::Response& res) {
    HandleDelete(req, res);
  });

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return Error("cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // listen_after_bind blocks its own thread, so readiness is polled from here: 500 rounds of 10 ms
  // give it about 5 seconds.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!server_->is_running()) return Error("the test Consul server did not start");
  // The relay connects to port_, so it starts last, once the TCP side is running.
  if (options_.transport == Transport::kUnix) {
    return relay_.Start(options_.unix_socket_path, port_);
  }
  return OkStatus();
}

// Stalled workers must be let go before the join, because the listening thread does not finish
// while a request is still in progress. stopping_ is not cleared again, so later calls to
// Stall(true) no longer hold requests.
void ConsulServer::Stop() {
  {
    // Changing the flag under mu_ keeps a worker from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stall_cv_.notify_all();
  relay_.Stop();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ConsulServer::Url() const {
  switch (options_.transport) {
    case Transport::kHttps:
      return "https://127.0.0.1:" + std::to_string(port_);
    case Transport::kUnix:
      return "unix://" + options_.unix_socket_path;
    case Transport::kHttp:
      break;
  }
  return "http://127.0.0.1:" + std::to_string(port_);
}

void ConsulServer::PutValue(const std::string& key, const std::string& value, uint64_t flags) {
  std::lock_guard<std::mutex> lock(mu_);
  PutLocked(key, value, flags);
}

// Each write advances one store-wide index. It starts at 10, so the first key written gets
// create_index and modify_index 11; overwriting that key next moves modify_index to 12 and leaves
// create_index at 11.
void ConsulServer::PutLocked(const std::string& key, const std::string& value, uint64_t flags) {
  ++index_;
  auto [it, inserted] = store_.try_emplace(key);
  if (inserted) it->second.create_index = index_;
  it->second.value = value;
  it->second.flags = flags;
  it->second.modify_index = index_;
}

std::optional<std::string> ConsulServer::Value(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = store_.find(key);
  if (it == store_.end()) return std::nullopt;
  return it->second.value;
}

std::vector<std::string> ConsulServer::Keys() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [key, entry] : store_) keys.push_back(key);
  return keys;
}

void ConsulServer::SetLeader(const std::string& leader) {
  std::lock_guard<std::mutex> lock(mu_);
  leader_ = leader;
}

void ConsulServer::FailWith(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  failure_.emplace(status, std::move(body));
}

void ConsulServer::ClearFailure() {
  std::lock_guard<std::mutex> lock(mu_);
  failure_.reset();
}

void ConsulServer::Stall(bool stalled) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stalled_ = stalled;
  }
  stall_cv_.notify_all();
}

bool ConsulServer::WaitForStalled(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // PreRoute signals this same condition variable when it parks a request. On timeout the
  // condition is tested once more, and that gives the result.
  return stall_cv_.wait_for(lock, timeout, [&] { return stalled_count_ >= n; });
}

std::vector<RecordedRequest> ConsulServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void ConsulServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

// Returns true when res is already complete and no handler may run. Recording comes first, so
// failed and stalled requests still show up in Requests, and a set failure answers at once without
// stalling. mu_ is released on return, before a handler locks it again.
bool ConsulServer::PreRoute(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock<std::mutex> lock(mu_);
  RecordedRequest rec{req.method, req.path, "", {}, {}};
  if (size_t q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
  rec.params.insert(req.params.begin(), req.params.end());
  rec.headers.insert(req.headers.begin(), req.headers.end());
  requests_.push_back(std::move(rec));

  if (failure_) {
    Answer(res, failure_->first, failure_->second);
    return true;
  }
  if (stalled_ && !stopping_) {
    ++stalled_count_;
    stall_cv_.notify_all();
    // The wait gives up mu_ while the request is parked, so Stall, Stop and other requests can
    // proceed.
    stall_cv_.wait(lock, [this] { return !stalled_ || stopping_; });
    --stalled_count_;
  }
  std::string dc = req.get_param_value("dc");
  if (!dc.empty() && dc != options_.datacenter) {
    Answer(res, 500, "No path to datacenter");
    return true;
  }
  return false;
}

// Writes the 403 itself, so a handler must return at once on false. The first non-empty source
// wins: X-Consul-Token, then the Bearer header, then ?token=. It needs no lock because it reads
// only options_ and the request.
bool ConsulServer::Authorized(const httplib::Request& req, httplib::Response& res) const {
  if (options_.required_token.empty()) return true;
  std::string token = req.get_header_value("X-Consul-Token");
  if (std::string auth = req.get_header_value("Authorization");
      token.empty() && auth.rfind("Bearer ", 0) == 0) {
    token = auth.substr(7);
  }
  if (token.empty()) token = req.get_param_value("token");
  if (token == options_.required_token) return true;
  Answer(res, 403, token.empty() ? "Permission denied" : "ACL not found");
  return false;
}

// Makes no token check, unlike the KV handlers. Dumping through json adds the quotes and escapes
// of a JSON string.
void ConsulServer::HandleLeader(httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mu_);
  Answer(res, 200, nlohmann::json(leader_).dump(), "application/json");
}

void ConsulServer::HandleGet(const httplib::Request& req, httplib::Response& res) {
  if (!Authorized(req, res)) return;
  const std::string key = req.matches[1];
  const bool recurse = req.has_param("recurse");
  std::lock_guard<std::mutex> lock(mu_);
  // These pointers lead into store_ itself, so they are valid only while mu_ is held.
  std::vector<std::pair<const std::string, Entry>*> found;
  if (recurse) {
    // Keys are sorted, so those sharing a prefix form one run starting at lower_bound. With p/,
    // p/one, pq and q stored, the prefix p collects three entries and stops at q.
    for (auto it = store_.lower_bound(key); it != store_.end() && it->first.rfind(key, 0) == 0;
         ++it) {
      found.push_back(&*it);
    }
  } else if (auto it = store_.find(key); it != store_.end()) {
    found.push_back(&*it);
  }
  // A hit reports the newest modify_index among the entries found, a miss the store's current
  // index. If the matches were written at 11, 12 and 13 and another key at 14, the header says 13.
  uint64_t index = found.empty() ? index_ : 0;
  for (const auto* e : found) index = std::max(index, e->second.modify_index);
  SetQueryHeaders(res, index);
  if (found.empty()) {
    res.status = 404;
    return;
  }
  if (req.has_param("raw") && !recurse) {
    Answer(res, 200, found.front()->second.value, "application/octet-stream");
    return;
  }
  nlohmann::json entries = nlohmann::json::array();
  for (const auto* e : found) {
    const Entry& entry = e->second;
    entries.push_back({{"LockIndex", 0},
                       {"Key", e->first},
                       {"Flags", entry.flags},
                       {"Value", entry.value.empty() ? nlohmann::json()
                                                     : nlohmann::json(EncodeBase64(entry.value))},
                       {"CreateIndex", entry.create_index},
                       {"ModifyIndex", entry.modify_index}});
  }
  // A key may hold bytes that are not valid UTF-8; the replace handler substitutes them where the
  // default one would throw.
  Answer(res, 200, entries.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
         "application/json");
}

void ConsulServer::HandlePut(const httplib::Request& req, httplib::Response& res) {
  if (!Authorized(req, res)) return;
  const std::string key = req.matches[1];
  if (key.empty()) return Answer(res, 400, "Missing key name");
  // A body of 524288 bytes passes and one of 524289 is refused. The library's own limit is 16
  // times higher, 8 MiB, so such a body gets this text.
  if (req.body.size() > kMaxValueSize) {
    return Answer(res, 413,
                  "Request body(" + std::to_string(req.body.size()) +
                      " bytes) too large, max size: " + std::to_string(kMaxValueSize) +
                      " bytes. See "
                      "https://developer.hashicorp.com/docs/agent/config/"
                      "config-files#kv_max_value_size.");
  }
  uint64_t flags = 0;
  if (std::string text = req.get_param_value("flags"); !text.empty()) {
    // The whole text must be a number: 42x stops early, while -1 or a value beyond 64 bits sets
    // ec, and each is answered with 400 before anything is stored.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), flags);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return Answer(res, 400, "Invalid flags: " + text);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  PutLocked(key, req.body, flags);
  Answer(res, 200, "true", "application/json");
}

// A missing key also answers true, and the index advances even when nothing was erased. An empty
// key needs recurse and then clears the whole store, since every key starts with the empty prefix.
void ConsulServer::HandleDelete(const httplib::Request& req, httplib::Response& res) {
  if (!Authorized(req, res)) return;
  const std::string key = req.matches[1];
  const bool recurse = req.has_param("recurse");
  if (key.empty() && !recurse) return Answer(res, 400, "Missing key name");
  std::lock_guard<std::mutex> lock(mu_);
  ++index_;
  if (recurse) {
    auto it = store_.lower_bound(key);
    while (it != store_.end() && it->first.rfind(key, 0) == 0) it = store_.erase(it);
  } else {
    store_.erase(key);
  }
  Answer(res, 200, "true", "application/json");
}

}  // namespace norvane::testing
