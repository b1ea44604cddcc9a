/*
 * Drives one loopback TCP connection. Sending and reading alternate short polls with non-blocking
 * calls, so a stalled server holds a test up for little more than the given limit.
 */
#include "support/tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace norvane::testing {
namespace {

// Waits up to 10 ms for `events`; whether one came.
bool Ready(int fd, short events) {
  // Errors and hang-ups also count as ready, so the send or recv that follows gets to report them.
  pollfd p{.fd = fd, .events = events, .revents = 0};
  return poll(&p, 1, 10) > 0;
}

}  // namespace

TcpClient::TcpClient(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failure is only recorded here; tests check Connected().
  connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

TcpClient::~TcpClient() {
  if (fd_ >= 0) close(fd_);
}

std::size_t TcpClient::Send(std::string_view data, std::chrono::milliseconds limit) {
  std::size_t sent = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (sent < data.size() && std::chrono::steady_clock::now() < end) {
    if (!Ready(fd_, POLLOUT)) continue;
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would by
    // default end the test process.
    const ssize_t n =
        send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    // EAGAIN only means the buffer is full for now, so the loop tries again until the limit.
    if (n < 0 && errno != EAGAIN) break;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  return sent;
}

TcpClient::Received TcpClient::ReadUntilClosed(std::chrono::milliseconds limit) {
  // npos is the largest size_t, so the size condition does not end the loop.
  return ReadAtLeast(std::string::npos, limit);
}

TcpClient::Received TcpClient::ReadAtLeast(std::size_t size, std::chrono::milliseconds limit) {
  Received received;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buffer[64 * 1024];
  while (received.text.size() < size && std::chrono::steady_clock::now() < end) {
    if (!Ready(fd_, POLLIN)) continue;
    const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      // The whole chunk is kept, so the text can be longer than size.
      received.text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EAGAIN) {
      received.closed = true;
      break;
    }
  }
  return received;
}

bool TcpClient::Ended(std::chrono::milliseconds wait) {
  // A failed send already shows that the connection is gone.
  if (send(fd_, "\r", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) return true;
  // A reset shows as POLLERR or POLLHUP, which poll reports unasked.
  pollfd p{.fd = fd_, .events = 0, .revents = 0};
  return poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

bool TcpClient::Closed(std::chrono::milliseconds wait) {
  // POLLRDHUP reports the server's shutdown even while received data is still unread.
  pollfd p{.fd = fd_, .events = POLLRDHUP, .revents = 0};
  return poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

}  // namespace norvane::testing
