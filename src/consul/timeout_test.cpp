// Consul requests are bounded: a Consul that stops answering, or a connection that never
// completes, makes the request fail after the configured time instead of holding the caller.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <vector>

#include "consul/client.h"
#include "consul/repository.h"
#include "consul_server/consul_server.h"

namespace norvane::consul {
namespace {

using testing::ConsulServer;

// How long a test waits for a call that should end after about one second: far above the
// time-outs the tests configure, and short enough that a call that is not bounded by them
// fails the test rather than hanging it.
constexpr std::chrono::seconds kWatchdog{20};

EnvLookup NoEnv() {
  return [](const std::string&) { return std::optional<std::string>(); };
}

// The error of a call that must fail, run on a thread of its own; nullopt (and a test failure)
// when it has not returned within kWatchdog. release is then called so that the call can end.
std::optional<std::string> FailureWithin(const std::function<std::optional<std::string>()>& call,
                                         const std::function<void()>& release) {
  std::future<std::optional<std::string>> done = std::async(std::launch::async, call);
  if (done.wait_for(kWatchdog) == std::future_status::timeout) {
    ADD_FAILURE() << "the call was still waiting after " << kWatchdog.count() << " s";
    release();
    done.wait();
    return std::nullopt;
  }
  std::optional<std::string> error = done.get();
  EXPECT_TRUE(error.has_value()) << "the call succeeded";
  return error;
}

template <typename T>
std::optional<std::string> ErrorOf(const Result<T>& result) {
  if (result.ok()) return std::nullopt;
  return result.error().message();
}

// A listener on 127.0.0.1 that never accepts and whose backlog is full: the kernel drops
// further connection requests, so a client's connect hangs until it gives up.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listener_, 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // A backlog of 0 holds one finished connection; a few more fill it whatever the kernel
    // rounds it to.
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
      fillers_.push_back(fd);
    }
  }
  ~FullBacklog() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(ConsulTimeouts, AStalledConsulFailsEveryOperation) {
  ConsulServer server;
  ASSERT_TRUE(server.Start().ok());
  Result<std::shared_ptr<Client>> client = NewClient({server.Url(), "", "", 1, 0}, NoEnv());
  ASSERT_TRUE(client.ok()) << client.error().message();
  Repository repo(*client);
  server.PutValue("norvane/c-42/labels/gpu", "labels: {}\n");
  const std::string base = server.Url() + "/v1/kv/norvane/c-42/labels";
  struct Case {
    std::string name;
    std::function<std::optional<std::string>()> call;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"list", [&] { return ErrorOf(repo.List("norvane/c-42/labels")); },
       "cannot list keys from consul: GET \"" + base + "?recurse=\": "},
      {"get", [&] { return ErrorOf(repo.Get("norvane/c-42/labels/gpu")); },
       "cannot get value from consul: GET \"" + base + "/gpu\": "},
      {"set", [&] { return ErrorOf(repo.Set("norvane/c-42/labels/gpu", "x")); },
       "cannot put KV to Consul: PUT \"" + base + "/gpu\": "},
      {"delete", [&] { return ErrorOf(repo.Delete("norvane/c-42/labels/gpu")); },
       "delete key failed: DELETE \"" + base + "/gpu\": "},
      {"connection probe",
       [&] {
         return ErrorOf(NewClient({server.Url(), "", "", 1, 0}, NoEnv()));
       },
       "cannot connect to Consul: GET \"" + server.Url() + "/v1/status/leader\": "},
  };
  server.Stall(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> error = FailureWithin(c.call, [&] { server.Stall(false); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->rfind(c.want_prefix, 0), 0u) << *error;
    EXPECT_NE(error->find("timed out"), std::string::npos) << *error;
  }
  server.Stall(false);

  // Once Consul answers again, so does the same client. (The abandoned requests are carried
  // out by the server as it lets them go, so another key is read.)
  server.PutValue("norvane/c-42/labels/web", "labels: {}\n");
  Result<std::string> value = repo.Get("norvane/c-42/labels/web");
  ASSERT_TRUE(value.ok()) << value.error().message();
  EXPECT_EQ(*value, "labels: {}\n");
}

TEST(ConsulTimeouts, AConnectionThatNeverCompletesFailsAfterTheConnectTimeout) {
  FullBacklog unanswered;
  // A request time-out beyond the watchdog: only the connect time-out can end the call in time.
  std::optional<std::string> error = FailureWithin(
      [&] {
        return ErrorOf(NewClient({unanswered.Address(), "", "", 60, 1}, NoEnv()));
      },
      [] {});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->rfind("cannot connect to Consul: GET \"http://" + unanswered.Address() +
                             "/v1/status/leader\": ",
                         0),
            0u)
      << *error;
  EXPECT_NE(error->find("Timeout was reached"), std::string::npos) << *error;
}

}  // namespace
}  // namespace norvane::consul
