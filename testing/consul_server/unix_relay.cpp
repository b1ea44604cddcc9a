/*
 * Forwards connections on a Unix socket to a TCP port on loopback. One thread accepts, and each
 * connection gets a thread of its own that copies bytes both ways until either side ends. Stop
 * wakes them all through the pipe wake_, joins the acceptor and then the relay threads, and closes
 * the shared descriptors last.
 */
#include "consul_server/unix_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norvane::testing {
namespace {

int ConnectTcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies what is readable on from to to; false when from is done or either side failed.
bool Pump(int from, int to) {
  char buf[16384];
  ssize_t n = ::read(from, buf, sizeof buf);
  // End of input and read errors end the relay; an interrupted read returns true so that the
  // caller polls again.
  if (n <= 0) return n < 0 && errno == EINTR;
  for (ssize_t off = 0; off < n;) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE, which by default ends the process.
    ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += w;
  }
  return true;
}

}  // namespace

UnixRelay::~UnixRelay() { Stop(); }

Status UnixRelay::Start(const std::string& socket_path, int tcp_port) {
  sockaddr_un addr{};
  // The closing NUL must fit too: with the 108 bytes of sun_path on Linux, the longest path is 107
  // characters.
  if (socket_path.size() >= sizeof addr.sun_path) {
    return Error("unix socket path too long: " + socket_path);
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::pipe2(wake_, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(socket_path.c_str());
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    return Error("cannot listen on " + socket_path + ": " + std::strerror(errno));
  }
  path_ = socket_path;
  port_ = tcp_port;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return OkStatus();
}

void UnixRelay::Stop() {
  // Nobody reads this byte, so the pipe stays readable and a single write wakes every poll, even
  // one that starts later.
  if (wake_[1] >= 0) {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
  }
  // The acceptor is joined first, because after that no thread can be added to threads_.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  for (int* fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

void UnixRelay::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    threads_.emplace_back([this, client] { Relay(client); });
  }
}

void UnixRelay::Relay(int client_fd) {
  int server_fd = ConnectTcp(port_);
  if (server_fd >= 0) {
    for (;;) {
      pollfd fds[3] = {{client_fd, POLLIN, 0}, {server_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents != 0) break;
      // A hang-up may come without POLLIN, so any event leads to a read, which then reports the
      // end.
      if (fds[0].revents != 0 && !Pump(client_fd, server_fd)) break;
      if (fds[1].revents != 0 && !Pump(server_fd, client_fd)) break;
    }
    ::close(server_fd);
  }
  ::close(client_fd);
}

}  // namespace norvane::testing
