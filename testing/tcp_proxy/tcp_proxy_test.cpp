/*
 * Takes one proxy through relay, cut, resume, freeze and resume in front of a local echo server,
 * judging it by what its clients receive. The steps build on each other: the connections opened
 * before and during the freeze are the ones that must deliver their held bytes afterwards.
 */
#include "tcp_proxy/tcp_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;

// An echo server on 127.0.0.1 serving one connection at a time.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    // The address was bound with port 0, so the system chose the port and it has to be read back.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[256];
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) ::send(c, buf, n, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown makes the blocked accept() fail, which ends the thread's loop; without it this
    // join could wait forever.
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

int Connect(int port) { return ConnectTcp("127.0.0.1", port); }

// What comes back within `wait` after sending `text`; "" when nothing, "<closed>" at the end.
std::string RoundTrip(int fd, const std::string& text, std::chrono::milliseconds wait = 2s) {
  // An empty text sends nothing and just waits for bytes already under way.
  if (!text.empty()) ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "<closed>";
}

TEST(TcpProxyTest, RelaysCutsFreezesAndResumes) {
  EchoServer echo;
  TcpProxy proxy("127.0.0.1", echo.Port());

  const int first = Connect(proxy.Port());
  ASSERT_GE(first, 0);
  EXPECT_EQ(RoundTrip(first, "ping"), "ping");

  proxy.Cut();
  EXPECT_EQ(RoundTrip(first, ""), "<closed>");
  EXPECT_EQ(Connect(proxy.Port()), -1) << "a cut proxy refuses connections";
  ::close(first);

  proxy.Resume();
  const int second = Connect(proxy.Port());
  ASSERT_GE(second, 0);
  EXPECT_EQ(RoundTrip(second, "again"), "again");

  proxy.Freeze();
  EXPECT_EQ(RoundTrip(second, "held", 300ms), "");
  const int third = Connect(proxy.Port());
  ASSERT_GE(third, 0) << "a frozen proxy still accepts";
  EXPECT_EQ(RoundTrip(third, "also held", 300ms), "");

  proxy.Resume();
  // Nothing is sent here: the answer is to the "held" written during the freeze.
  EXPECT_EQ(RoundTrip(second, ""), "held");
  ::close(second);  // the echo server serves one connection at a time
  // Closing the second client lets its pump close the server side, and the echo server then
  // accepts the third.
  EXPECT_EQ(RoundTrip(third, ""), "also held");
  // First, second and third; the attempt refused during the cut does not count.
  EXPECT_EQ(proxy.Accepted(), 3);
  ::close(third);
}

}  // namespace
}  // namespace norvane::testing
