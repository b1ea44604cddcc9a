// Consul's answers: a local HTTP server answers the client's KV requests with the fuzzed
// status and body.
#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>

#include "consul/client.h"

namespace {

class Server {
 public:
  Server() {
    server_.set_tcp_nodelay(true);  // else each answer waits ~40 ms for a delayed ACK
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mu_);
      response.status = status_;
      response.set_content(body_, "application/json");
    });
    // Bound and listening here, so requests wait in the backlog until the thread serves.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }

  int Port() const { return port_; }

 private:
  httplib::Server server_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  int port_ = 0;
  std::thread thread_;  // serves until the process ends
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* server = new Server;
  static norvane::consul::Client* client = [] {
    norvane::consul::ClientSettings settings;
    settings.address = "127.0.0.1:" + std::to_string(server->Port());
    return new norvane::consul::Client(settings);
  }();
  if (size == 0) return 0;
  const int statuses[] = {200, 200, 404, 500};
  server->Answer(statuses[data[0] % 4],
                 std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  (void)client->KVList("norvane/cluster/labels");
  (void)client->KVGet("norvane/cluster/labels/group");
  return 0;
}
