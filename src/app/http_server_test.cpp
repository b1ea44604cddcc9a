#include "app/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fake_env/fake_env.h"
#include "support/tcp_client.h"

namespace norvane::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeEnv;
using Client = testing::TcpClient;

std::string Response(std::string_view status, std::string_view body, bool close, std::size_t length,
                     std::string_view type = "text/plain") {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(length) + (close ? "\r\nConnection: close" : "") +
         "\r\n\r\n" + std::string(body);
}
std::string Response(std::string_view status, std::string_view body, bool close = false) {
  return Response(status, body, close, body.size());
}

constexpr std::size_t kBigBody = 16 * 1024 * 1024;

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(HttpServerOptions options = {}) {
    // The loop looks at the fake clock every millisecond of real time.
    options.clock_check = 1ms;
    options_ = options;
    auto listening = HttpServer::Listen(
        "127.0.0.1:0", options,
        [this](const HttpRequest& request) {
          ++answered_;
          if (request.path == "/hello") {
            return HttpResponse{.status = 200, .content_type = "text/plain", .body = "hello"};
          }
          if (request.path == "/big") {
            return HttpResponse{
                .status = 200, .content_type = "text/plain", .body = std::string(kBigBody, 'b')};
          }
          return HttpResponse{.status = 404, .content_type = "text/plain", .body = "nope"};
        },
        env_);
    ASSERT_TRUE(listening.ok()) << listening.error().message();
    server_ = std::move(*listening);
  }

  // A request answered from a new connection: the loop has run a round since.
  void ExpectServed() {
    Client client(server_->Port());
    ASSERT_TRUE(client.Connected());
    client.Send("GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(client.ReadUntilClosed().text, Response("200 OK", "hello", true));
  }

  std::shared_ptr<FakeEnv> env_ = std::make_shared<FakeEnv>();
  HttpServerOptions options_;
  std::unique_ptr<HttpServer> server_;
  std::atomic<int> answered_{0};
};

TEST_F(HttpServerTest, AnswersRequestsOnOneConnectionInOrder) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Client client(server_->Port());
  ASSERT_TRUE(client.Connected());
  // Two requests apart, then three in one segment; HEAD gets the length without the body.
  client.Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  const std::string hello = Response("200 OK", "hello");
  EXPECT_EQ(client.ReadAtLeast(hello.size()).text, hello);
  client.Send("GET /other HTTP/1.1\r\nHost: a\r\n\r\n");
  const std::string nope = Response("404 Not Found", "nope");
  EXPECT_EQ(client.ReadAtLeast(nope.size()).text, nope);
  client.Send(
      "GET /hello HTTP/1.1\r\nHost: a\r\n\r\nHEAD /hello HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /other HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  const Client::Received rest = client.ReadUntilClosed();
  EXPECT_EQ(rest.text, Response("200 OK", "hello") + Response("200 OK", "", false, 5) +
                           Response("404 Not Found", "nope", true));
  EXPECT_TRUE(rest.closed);
}

TEST_F(HttpServerTest, RefusesBodiesLongHeadsAndMalformedHeadsWithoutReadingOn) {
  HttpServerOptions options;
  options.max_head_bytes = 1024;
  options.linger_bytes = 256 * 1024;
  ASSERT_NO_FATAL_FAILURE(Start(options));
  struct Case {
    std::string name;
    std::string head;
    std::string status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a body", "GET /hello HTTP/1.1\r\nHost: a\r\nContent-Length: 1073741824\r\n\r\n",
       "413 Content Too Large", "a request body is not accepted\n"},
      {"a chunked body", "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       "413 Content Too Large", "a request body is not accepted\n"},
      {"a long head", "GET /hello HTTP/1.1\r\nX-Big: " + std::string(2000, 'h'),
       "431 Request Header Fields Too Large", "request header fields too large\n"},
      {"a malformed head", "GET /hello HTTP/1.1\r\nBad header\r\n", "400 Bad Request",
       "malformed request\n"},
      // A reader that ends lines at CR would take the rest for a request with a body.
      {"a bare CR", "GET /hello HTTP/1.1\r\nHost: a\r\nX-A: b\rContent-Length: 30\r\n\r\n",
       "400 Bad Request", "malformed request\n"},
      {"a control character in a value", "GET /hello HTTP/1.1\r\nHost: a\r\nX-A: \x1b[2J\r\n\r\n",
       "400 Bad Request", "malformed request\n"},
      {"no host", "GET /hello HTTP/1.1\r\n\r\n", "400 Bad Request", "malformed request\n"},
      {"two hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request",
       "malformed request\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->Port());
    ASSERT_TRUE(client.Connected());
    client.Send(c.head);
    // The refusal comes while the client still sends, and the connection ends without
    // waiting for it to stop: the server drops at most linger_bytes of it.
    const std::string refusal =
        Response(c.status, c.body, true, c.body.size(), "text/plain; charset=utf-8");
    EXPECT_EQ(client.ReadAtLeast(refusal.size()).text, refusal);
    const std::size_t sent = client.Send(std::string(64 * 1024 * 1024, 'x'), 10s);
    EXPECT_LT(sent, 64u * 1024 * 1024);
    EXPECT_TRUE(client.ReadUntilClosed().closed);
  }
  EXPECT_EQ(answered_, 0);
}

// A client that stops sending, or stops reading, gets its connection closed once it has held
// it for request_timeout; a refusal's reader, after linger.
TEST_F(HttpServerTest, ClosesAConnectionAtItsDeadline) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    std::string name;
    std::string sent;
    std::chrono::milliseconds deadline;
  };
  const std::vector<Case> cases = {
      {"idle after connecting", "", options_.request_timeout},
      {"half a head", "GET /hello HTTP/1.1\r\nHost:", options_.request_timeout},
      {"idle after a response", "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n", options_.request_timeout},
      {"not reading a response", "GET /big HTTP/1.1\r\nHost: a\r\n\r\n", options_.request_timeout},
      {"after a refusal", "POST /hello HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\n",
       options_.linger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->Port());
    ASSERT_TRUE(client.Connected());
    client.Send(c.sent);
    // Whatever the server answers is left unread; its end is what counts.
    ASSERT_NO_FATAL_FAILURE(ExpectServed());
    env_->Advance(c.deadline - 1ms);
    ASSERT_NO_FATAL_FAILURE(ExpectServed());
    EXPECT_FALSE(client.Ended());
    env_->Advance(1ms);
    EXPECT_TRUE(client.Ended(5s));
  }
}

TEST_F(HttpServerTest, ANewClientIsServedWhenTheOpenOnesFillTheTable) {
  HttpServerOptions options;
  options.max_connections = 4;
  ASSERT_NO_FATAL_FAILURE(Start(options));
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 10; ++i) {
    held.push_back(std::make_unique<Client>(server_->Port()));
    ASSERT_TRUE(held.back()->Connected());
    // Apart in time, so that each has its own deadline.
    held.back()->Send("GET /hel");
    env_->Advance(10ms);
  }
  // The oldest six went, the newest four stay; the scrape then takes the oldest one's place.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(held[i]->Ended(i < 6 ? 5s : 50ms), i < 6) << i;
  ASSERT_NO_FATAL_FAILURE(ExpectServed());
  EXPECT_TRUE(held[6]->Ended(5s));
  EXPECT_FALSE(held[9]->Ended());
}

TEST_F(HttpServerTest, ANewClientPushesOutOneThatSentNothingFirst) {
  HttpServerOptions options;
  options.max_connections = 3;
  ASSERT_NO_FATAL_FAILURE(Start(options));
  Client sending(server_->Port());
  sending.Send("GET /hel");
  Client silent(server_->Port());
  Client younger(server_->Port());
  Client newcomer(server_->Port());
  ASSERT_TRUE(sending.Connected() && silent.Connected() && younger.Connected() &&
              newcomer.Connected());
  // The oldest of all has sent bytes: the oldest silent one goes. Closed, not Ended: a byte
  // sent to probe would make a silent client one that has sent.
  EXPECT_TRUE(silent.Closed(5s));
  EXPECT_FALSE(sending.Closed());
  EXPECT_FALSE(younger.Closed());
  EXPECT_FALSE(newcomer.Closed());
}

TEST_F(HttpServerTest, StopClosesEveryConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Client idle(server_->Port());
  Client writing(server_->Port());
  ASSERT_TRUE(idle.Connected() && writing.Connected());
  writing.Send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_NO_FATAL_FAILURE(ExpectServed());
  server_->Stop();
  EXPECT_TRUE(idle.Ended(5s));
  EXPECT_TRUE(writing.Ended(5s));
  Client late(server_->Port());
  EXPECT_FALSE(late.Connected());
}

TEST(HttpServerListen, AddressInUseIsNamed) {
  auto first = HttpServer::Listen("127.0.0.1:0", {}, {}, std::make_shared<FakeEnv>());
  ASSERT_TRUE(first.ok());
  const std::string address = "127.0.0.1:" + std::to_string((*first)->Port());
  auto second = HttpServer::Listen(address, {}, {}, std::make_shared<FakeEnv>());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "listen tcp " + address + ": bind: Address already in use");
}

}  // namespace
}  // namespace norvane::app
