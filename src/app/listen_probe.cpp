/*
 * Turns a "host:port" string into a listening TCP socket, or into an error that names the address
 * and the step that failed. The text is split and checked first, then getaddrinfo resolves it, and
 * the socket is opened, bound and set to listen. The probe takes the same path and closes the
 * socket at once, keeping just the outcome.
 */
#include "app/listen_probe.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace norvane::app {

Error ListenError(const std::string& address, std::string_view what) {
  return Error("listen tcp " + address + ": " + std::string(what));
}

Result<int> ListenTcp(const std::string& address, int backlog) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return ListenError(address, "missing port in address");
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // "[::1]:80" gives the host "::1" here, while a bare "::1:80" is refused below, as its host
    // part still holds colons.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return ListenError(address, "too many colons in address");
  }
  // getaddrinfo takes the port modulo 65536: 70000 would bind 4464.
  unsigned long number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // Text that is not wholly a number, such as a service name, passes this check and is left to
  // getaddrinfo to resolve or reject.
  if (ec == std::errc::result_out_of_range ||
      (ec == std::errc() && end == port.data() + port.size() && number > 65535)) {
    return ListenError(address, "address " + port + ": invalid port");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host, as in ":80", this flag gives the wildcard address instead of loopback.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return ListenError(address, std::string("lookup: ") + gai_strerror(rc));
  Result<int> result = -1;
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    result = ListenError(address, std::string("socket: ") + std::strerror(errno));
  } else {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
      result = ListenError(address, std::string("bind: ") + std::strerror(errno));
    } else if (listen(fd, backlog) != 0) {
      result = ListenError(address, std::string("listen: ") + std::strerror(errno));
    } else {
      result = fd;
    }
    // Closed after the message is built, since close may change errno.
    if (!result.ok()) close(fd);
  }
  freeaddrinfo(found);
  return result;
}

Status ProbeListen(const std::string& address) {
  Result<int> fd = ListenTcp(address, 1);
  if (!fd.ok()) return fd.error();
  close(*fd);
  return OkStatus();
}

}  // namespace norvane::app
