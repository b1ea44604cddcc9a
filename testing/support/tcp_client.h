#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace norvane::testing {

// A client socket of 127.0.0.1 for tests of servers: sends and reads within limits of real
// time, and sees a close without reading.
class TcpClient {
 public:
  explicit TcpClient(int port);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool Connected() const { return connected_; }

  // Sends what the socket takes within `limit`; the bytes sent. Stops at an error.
  std::size_t Send(std::string_view data,
                   std::chrono::milliseconds limit = std::chrono::seconds(5));

  struct Received {
    std::string text;
    bool closed = false;  // end of stream or reset
  };
  // Reads until the server closes or `limit` passes.
  Received ReadUntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads until there are at least `size` bytes, the server closes or `limit` passes.
  Received ReadAtLeast(std::size_t size, std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Whether the server has let the connection go, looking for up to `wait`. Sends one "\r"
  // (an open server takes it as part of a request head, one that has half-closed drops it)
  // that a server no longer holding the connection answers with a reset. Reads nothing, so a
  // response being sent stays unread.
  bool Ended(std::chrono::milliseconds wait = std::chrono::milliseconds(50));
  // Whether the server has closed its side or reset the connection, looking for up to `wait`;
  // sends and reads nothing. A server that has only stopped sending also counts.
  bool Closed(std::chrono::milliseconds wait = std::chrono::milliseconds(50));

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace norvane::testing
