/*
 * Relays TCP between clients on a loopback port and one target, using an acceptor thread and a
 * pump thread per relayed connection. mu_ guards the mode, the listener and the list of links, and
 * the threads wait at most 20 ms at a time in poll or sleep so that they notice a switch soon. Cut
 * and the destructor only shut a link's sockets down; its pump closes them, so a descriptor number
 * is not reused while the pump still works with it.
 */
#include "tcp_proxy/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>

namespace norvane::testing {
namespace {

constexpr int kPollMillis = 20;  // how soon a pump or the acceptor sees a switch
constexpr int kFirstPort = 20000, kLastPort = 32000;

sockaddr_in Address(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("tcp proxy: not an IPv4 address: " + host);
  }
  return addr;
}

// send() may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a vanished peer into a false return instead of a SIGPIPE that would end the test process.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int ConnectTcp(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Address(host, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One relayed connection: the client's socket and the server's.
struct TcpProxy::Link {
  int client = -1;
  int server = -1;
  void Shutdown() const {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }
};

TcpProxy::TcpProxy(std::string target_host, int target_port)
    : target_host_(std::move(target_host)), target_port_(target_port) {
  // Listen() expects mu_ to be held, and the new acceptor waits for it until construction is done.
  std::lock_guard lock(mu_);
  Listen();
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpProxy::~TcpProxy() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    CloseListener();
    // This also wakes a pump blocked in send(), which would not look at stopping_.
    for (const auto& link : links_) link->Shutdown();
  }
  cv_.notify_all();
  // The acceptor goes first: it alone adds to threads_, so the loop after it sees a vector that no
  // longer changes.
  acceptor_.join();
  for (std::thread& t : threads_) t.join();
}

// Under mu_: listens on port_, the first time on a free one below the ephemeral range: a
// client's own ephemeral port could equal a port that is refusing connections, and then
// connect() joins the socket to itself.
void TcpProxy::Listen() {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> ports(kFirstPort, kLastPort);
  for (int attempt = 0;; ++attempt) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int port = port_ != 0 ? port_ : ports(rng);
    sockaddr_in addr = Address("127.0.0.1", port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(listener_, 128) == 0) {
      if (port_ == 0) port_ = port;  // only while constructing: Port() reads it unlocked
      return;
    }
    // Saved at once, since close() may overwrite errno.
    const int error = errno;
    ::close(listener_);
    listener_ = -1;
    // A port already chosen gets one try, because clients know its number; a random one is drawn
    // anew until attempt 101 fails too.
    if (port_ != 0 || attempt > 100) {
      throw std::runtime_error(std::string("tcp proxy: listen: ") + std::strerror(error));
    }
  }
}

// Under mu_. The shutdown stops listening at once: close alone would leave the socket
// listening while the acceptor's poll still holds it.
void TcpProxy::CloseListener() {
  if (listener_ < 0) return;
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  listener_ = -1;
}

TcpProxy::Mode TcpProxy::CurrentMode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

void TcpProxy::Cut() {
  std::lock_guard lock(mu_);
  mode_ = Mode::kCut;
  CloseListener();
  // Links leave the list here, but each pump's shared_ptr keeps its own alive until the sockets
  // are closed. A quick Resume cannot revive them, as their sockets are already shut down.
  for (const auto& link : links_) link->Shutdown();
  links_.clear();
}

void TcpProxy::Freeze() {
  std::lock_guard lock(mu_);
  mode_ = Mode::kFrozen;
}

void TcpProxy::Resume() {
  {
    std::lock_guard lock(mu_);
    mode_ = Mode::kRelay;
    // After a Freeze the listener is still open; only after a Cut is it made again, on the same
    // port_.
    if (listener_ < 0) Listen();
  }
  cv_.notify_all();
}

void TcpProxy::AcceptLoop() {
  for (;;) {
    int fd = -1;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || listener_ >= 0; });
      if (stopping_) return;
      // Polling happens on a copy without the lock, so a switch need not wait for it.
      fd = listener_;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMillis) <= 0) continue;
    std::lock_guard lock(mu_);
    if (stopping_ || listener_ != fd) continue;  // closed (and maybe reused) meanwhile
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    auto link = std::make_shared<Link>();
    link->client = client;
    // The lock is still held, so a Cut finds this connection either in links_ or not yet accepted.
    link->server = ConnectTcp(target_host_, target_port_);
    if (link->server < 0) {
      ::close(client);
      continue;
    }
    const int on = 1;
    ::setsockopt(link->client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(link->server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ++accepted_;
    links_.push_back(link);
    threads_.emplace_back([this, link] { Pump(link); });
  }
}

void TcpProxy::Pump(std::shared_ptr<Link> link) {
  char buffer[64 * 1024];
  for (;;) {
    Mode mode;
    {
      std::lock_guard lock(mu_);
      if (stopping_ || mode_ == Mode::kCut) break;
      mode = mode_;
    }
    // Unread bytes stay in the kernel's socket buffers and are forwarded after Resume.
    if (mode == Mode::kFrozen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMillis));
      continue;
    }
    pollfd p[2] = {{link->client, POLLIN, 0}, {link->server, POLLIN, 0}};
    if (::poll(p, 2, kPollMillis) <= 0) continue;
    if (CurrentMode() != Mode::kRelay) continue;  // frozen while waiting: forward nothing
    bool open = true;
    for (int i = 0; i < 2 && open; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
      // p[1 - i] is the other side. End of file from either side ends both directions, so a
      // half-closed connection is not kept.
      open = n > 0 && WriteAll(p[1 - i].fd, buffer, static_cast<size_t>(n));
    }
    if (!open) break;
  }
  {
    std::lock_guard lock(mu_);
    // Finds nothing if Cut has already emptied the list.
    std::erase(links_, link);
  }
  link->Shutdown();
  ::close(link->client);
  ::close(link->server);
}

}  // namespace norvane::testing
