#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvane::testing {

// A connected TCP socket to host:port (IPv4), or -1 when the connection fails.
int ConnectTcp(const std::string& host, int port);

// A TCP relay on 127.0.0.1 (a free port) in front of one server, which a test switches to
// show its clients a server outage as they would see it. Bytes pass untouched, so TLS goes
// through end to end. Safe for concurrent use.
class TcpProxy {
 public:
  TcpProxy(std::string target_host, int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }

  // A restarting server: every open connection is closed and new ones are refused.
  void Cut();
  // A hung server: connections are accepted and held, nothing is forwarded either way.
  void Freeze();
  // Relays again; a connection held while frozen carries on where it stopped.
  void Resume();

  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  enum class Mode { kRelay, kFrozen, kCut };
  struct Link;

  void Listen();
  void CloseListener();
  void AcceptLoop();
  void Pump(std::shared_ptr<Link> link);
  Mode CurrentMode() const;

  const std::string target_host_;
  const int target_port_;
  int port_ = 0;
  std::atomic<int> accepted_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::kRelay;
  int listener_ = -1;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace norvane::testing
