#include "app/http_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "app/http_request.h"
#include "app/listen_probe.h"

namespace norvane::app {
namespace {

using MonoTime = Env::MonoTime;

std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Unknown";
  }
}

std::string Serialize(const HttpResponse& response, bool head_only, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " ";
  out += Reason(response.status);
  out += "\r\nContent-Type: " + response.content_type;
  out += "\r\nContent-Length: " + std::to_string(response.body.size());
  out += close ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n";
  if (!head_only) out += response.body;
  return out;
}

struct Connection {
  enum class State {
    kReading,    // waiting for (the rest of) a request head
    kWriting,    // sending a response
    kLingering,  // a refusal sent: dropping what still comes until the peer closes
  };
  int fd = -1;
  State state = State::kReading;
  std::string received;  // at most max_head_bytes: the head being read, or pipelined heads
  std::string sending;
  std::size_t sent = 0;
  bool close_after = false;  // once `sending` is out
  bool refused = false;      // linger once `sending` is out
  bool done = false;         // to be closed at the end of the round
  bool pending = false;      // holds a whole pipelined request not answered yet
  std::size_t dropped = 0;
  std::uint64_t serial = 0;  // the order of acceptance
  MonoTime deadline;
};

// The number of pipelined requests one connection gets answered per round, so that one
// client cannot hold the loop.
constexpr int kAnswersPerRound = 8;

// Closes a connection: with a FIN when it is done or idle, else with a reset, since either
// side has data in flight (the kernel would otherwise keep sending what a stalled client does
// not read).
void Release(const Connection& connection) {
  if (!connection.done &&
      (connection.state != Connection::State::kReading || !connection.received.empty())) {
    const linger reset{.l_onoff = 1, .l_linger = 0};
    setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  close(connection.fd);
}

}  // namespace

class HttpServer::Loop {
 public:
  Loop(int listener, int wake, HttpServerOptions options, Handler handler, std::shared_ptr<Env> env)
      : listener_(listener),
        wake_(wake),
        options_(options),
        handler_(std::move(handler)),
        env_(std::move(env)) {}

  ~Loop() {
    for (const auto& connection : connections_) Release(*connection);
    close(listener_);
    close(wake_);
  }

  void Wake() const {
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  void Run() {
    std::vector<pollfd> polled;
    for (;;) {
      polled.clear();
      polled.push_back({.fd = wake_, .events = POLLIN, .revents = 0});
      const bool accepting = env_->MonoNow() >= accept_pause_end_;
      polled.push_back({.fd = accepting ? listener_ : -1, .events = POLLIN, .revents = 0});
      for (const auto& connection : connections_) {
        const short events = connection->state == Connection::State::kWriting ? POLLOUT : POLLIN;
        polled.push_back({.fd = connection->fd, .events = events, .revents = 0});
      }
      if (poll(polled.data(), polled.size(), WaitMillis(accepting)) < 0) {
        // Out of memory for a moment (ENOMEM), or a signal: the listener never gives up.
        if (errno != EINTR) poll(nullptr, 0, 10);
        continue;
      }
      if (polled[0].revents != 0) return;
      const MonoTime now = env_->MonoNow();
      // Connections accepted below are served at once; those polled are the first n.
      const std::size_t polled_connections = polled.size() - 2;
      for (std::size_t i = 0; i < polled_connections; ++i) {
        Connection& connection = *connections_[i];
        if (polled[i + 2].revents != 0 || connection.pending) Serve(connection, now);
      }
      if (polled[1].revents != 0) Accept(now);
      CloseFinished(now);
    }
  }

 private:
  // Until the nearest deadline (or the end of an accept pause), at most clock_check.
  int WaitMillis(bool accepting) {
    if (connections_.empty() && accepting) return -1;
    for (const auto& connection : connections_) {
      if (connection->pending) return 0;
    }
    MonoTime wake_at = env_->MonoNow() + options_.clock_check;
    if (!accepting) wake_at = std::min(wake_at, accept_pause_end_);
    for (const auto& connection : connections_) wake_at = std::min(wake_at, connection->deadline);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - env_->MonoNow());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
  }

  void Accept(MonoTime now) {
    // A round accepts half a table at most: a client accepted with its request still on the
    // way is polled again before enough newer ones come to push it out.
    const std::size_t batch = std::max<std::size_t>(options_.max_connections / 2, 1);
    for (std::size_t round = 0; round < batch; ++round) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: the pending connection stays queued; try again shortly
          // instead of spinning on a listener that stays readable.
          accept_pause_end_ = now + std::chrono::milliseconds(100);
          return;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // EAGAIN: none left
      }
      if (connections_.size() >= options_.max_connections) Evict();
      auto connection = std::make_unique<Connection>();
      connection->fd = fd;
      connection->serial = ++accepted_;
      connection->deadline = now + options_.request_timeout;
      connections_.push_back(std::move(connection));
      // Its request is usually here already: answered before newer arrivals can evict it.
      Serve(*connections_.back(), now);
    }
  }

  // Makes room for a new client, pushing out in this order: a connection about to close; one
  // that has sent nothing (not even bytes not read yet); one that has sent part of a request;
  // the oldest first within each. So a flood of idle connections pushes out its own first, and
  // a client (a scrape) that has sent its request stays.
  void Evict() {
    // (class, order of acceptance): the smallest goes.
    const auto rank = [](const Connection& c) {
      if (c.done) return std::pair(0, c.serial);
      int unread = 0;
      const bool silent = c.state == Connection::State::kReading && c.received.empty() &&
                          ioctl(c.fd, FIONREAD, &unread) == 0 && unread == 0;
      return std::pair(silent ? 1 : 2, c.serial);
    };
    auto victim = connections_.begin();
    auto victim_rank = rank(**victim);
    for (auto it = std::next(victim); it != connections_.end(); ++it) {
      if (const auto r = rank(**it); r < victim_rank) {
        victim = it;
        victim_rank = r;
      }
    }
    Release(**victim);
    connections_.erase(victim);
  }

  void Serve(Connection& connection, MonoTime now) {
    switch (connection.state) {
      case Connection::State::kReading:
        if (Read(connection)) AnswerSome(connection, now);
        break;
      case Connection::State::kWriting:
        Write(connection, now);
        AnswerSome(connection, now);
        break;
      case Connection::State::kLingering:
        Drop(connection);
        break;
    }
  }

  // Appends what has arrived, up to the head limit; false when the connection is done. A
  // connection holds only what it has sent: an idle one costs no buffer.
  bool Read(Connection& connection) {
    const std::size_t room = options_.max_head_bytes - connection.received.size();
    if (room == 0) return true;
    const ssize_t n = recv(connection.fd, scratch_.data(), std::min(room, scratch_.size()), 0);
    if (n > 0) {
      connection.received.append(scratch_.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      Finish(connection);
      return false;
    }
    return true;
  }

  // Answers what has arrived whole, in order, while each answer goes out at once: at most
  // kAnswersPerRound, the rest is pending for the next round.
  void AnswerSome(Connection& connection, MonoTime now) {
    connection.pending = false;
    for (int answered = 0; connection.state == Connection::State::kReading &&
                           !connection.received.empty() && !connection.done;
         ++answered) {
      if (answered == kAnswersPerRound) {
        connection.pending = true;
        return;
      }
      const std::size_t had = connection.received.size();
      Answer(connection, now);
      if (connection.received.size() == had) return;  // not whole yet
    }
  }

  void Answer(Connection& connection, MonoTime now) {
    const ParsedHead parsed = ParseRequestHead(connection.received, options_.max_head_bytes);
    switch (parsed.status) {
      case HeadStatus::kIncomplete:
        return;
      case HeadStatus::kTooLarge:
        return Refuse(connection, 431, "request header fields too large\n", now);
      case HeadStatus::kMalformed:
        return Refuse(connection, 400, "malformed request\n", now);
      case HeadStatus::kComplete:
        break;
    }
    const RequestHead& head = parsed.head;
    if (head.has_body) return Refuse(connection, 413, "a request body is not accepted\n", now);
    const HttpResponse response = handler_(HttpRequest{.method = head.method, .path = head.path});
    connection.sending = Serialize(response, head.method == "HEAD", head.close);
    connection.close_after = head.close;
    connection.received.erase(0, head.size);
    StartWriting(connection, now);
  }

  // Answers `status` and closes, reading nothing more of the request.
  void Refuse(Connection& connection, int status, std::string body, MonoTime now) {
    connection.sending = Serialize(
        HttpResponse{.status = status, .content_type = "text/plain; charset=utf-8", .body = body},
        false, true);
    connection.refused = true;
    connection.received.clear();
    connection.received.shrink_to_fit();
    StartWriting(connection, now);
  }

  void StartWriting(Connection& connection, MonoTime now) {
    connection.state = Connection::State::kWriting;
    connection.sent = 0;
    Write(connection, now);
  }

  void Write(Connection& connection, MonoTime now) {
    while (connection.sent < connection.sending.size()) {
      const ssize_t n = send(connection.fd, connection.sending.data() + connection.sent,
                             connection.sending.size() - connection.sent, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n < 0) return Finish(connection);
      connection.sent += static_cast<std::size_t>(n);
    }
    // An idle keep-alive connection holds no response.
    connection.sending = std::string();
    if (connection.refused) {
      shutdown(connection.fd, SHUT_WR);
      connection.state = Connection::State::kLingering;
      connection.deadline = std::min(connection.deadline, now + options_.linger);
    } else if (connection.close_after) {
      Finish(connection);
    } else {
      connection.state = Connection::State::kReading;
      connection.deadline = now + options_.request_timeout;
    }
  }

  void Drop(Connection& connection) {
    const ssize_t n = recv(connection.fd, scratch_.data(), scratch_.size(), 0);
    if (n > 0) connection.dropped += static_cast<std::size_t>(n);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) ||
        connection.dropped >= options_.linger_bytes) {
      Finish(connection);
    }
  }

  // Marks the connection for closing at the end of the round, with a FIN.
  static void Finish(Connection& connection) { connection.done = true; }

  void CloseFinished(MonoTime now) {
    std::erase_if(connections_, [now](const std::unique_ptr<Connection>& connection) {
      if (!connection->done && connection->deadline > now) return false;
      Release(*connection);
      return true;
    });
  }

  const int listener_;
  const int wake_;
  const HttpServerOptions options_;
  const Handler handler_;
  const std::shared_ptr<Env> env_;
  std::vector<std::unique_ptr<Connection>> connections_;
  MonoTime accept_pause_end_ = MonoTime::min();
  std::uint64_t accepted_ = 0;
  std::vector<char> scratch_ = std::vector<char>(16 * 1024);  // what is read goes through here
};

HttpServer::HttpServer(std::unique_ptr<Loop> loop, int port)
    : loop_(std::move(loop)), port_(port), thread_([loop = loop_.get()] { loop->Run(); }) {}

HttpServer::~HttpServer() { Stop(); }

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& address,
                                                       HttpServerOptions options, Handler handler,
                                                       std::shared_ptr<Env> env) {
  Result<int> listener = ListenTcp(address, SOMAXCONN);
  if (!listener.ok()) return listener.error();
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(*listener, reinterpret_cast<sockaddr*>(&bound), &length);
  const int port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    close(*listener);
    return ListenError(address, "eventfd failed");
  }
  auto loop = std::make_unique<Loop>(*listener, wake, options, std::move(handler), std::move(env));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(loop), port));
}

void HttpServer::Stop() {
  if (!thread_.joinable()) return;
  loop_->Wake();
  thread_.join();
  loop_.reset();
}

}  // namespace norvane::app
