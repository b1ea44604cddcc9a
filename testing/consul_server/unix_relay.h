#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace norvane::testing {

// Accepts connections on a Unix socket and relays each, byte for byte, to a TCP port on
// 127.0.0.1: the HTTP server library serves TCP only.
class UnixRelay {
 public:
  UnixRelay() = default;
  ~UnixRelay();
  UnixRelay(const UnixRelay&) = delete;
  UnixRelay& operator=(const UnixRelay&) = delete;

  Status Start(const std::string& socket_path, int tcp_port);
  // Closes the socket and every relayed connection; idempotent.
  void Stop();

 private:
  void AcceptLoop();
  void Relay(int client_fd);

  std::string path_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // written once on Stop to wake every poll
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace norvane::testing
