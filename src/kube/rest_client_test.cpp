// RestClient against a local HTTP server on 127.0.0.1, for what the real API server does not
// do on demand: scripted statuses, Retry-After, chunk boundaries inside watch lines.

#include "kube/rest_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_env/fake_env.h"
#include "tcp_proxy/tcp_proxy.h"

namespace norvane::kube {
namespace {

using namespace std::chrono_literals;

// One request as the server saw it. The target includes the query string and keeps its percent
// escapes, so tests can compare the exact text sent.
struct Recorded {
  std::string method, target, content_type, authorization, expect, body;
};

// One canned answer. Answers are used up in order, one per request, and a retried request takes a
// new one for each attempt.
struct Scripted {
  int status;
  std::string body;
  std::string retry_after;  // header value; empty for none
};

// An HTTP server on a free local port that records what it receives and plays back scripted
// answers. The handler runs on the server's worker threads while the test thread sets scripts and
// reads records, so `mutex_` guards both containers.
class LocalServer {
 public:
  LocalServer() {
    server_.set_tcp_nodelay(true);
    // High enough that a test does not see a connection closed merely because it has carried many
    // requests.
    server_.set_keep_alive_max_count(10000);
    // A worker serves one kept-alive connection at a time: have one for every client thread.
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      // With no script left, the answer is a 200 that echoes the request's path. Tests use this
      // both as a plain success and to match an answer to its request.
      Scripted answer{200, "{\"path\":\"" + req.path + "\"}", ""};
      {
        // Recording and taking the answer happen under one lock, so the first recorded request
        // gets the first scripted answer even with several clients.
        std::lock_guard lock(mutex_);
        requests_.push_back({req.method, req.target, req.get_header_value("Content-Type"),
                             req.get_header_value("Authorization"), req.get_header_value("Expect"),
                             req.body});
        if (!script_.empty()) {
          answer = script_.front();
          script_.pop_front();
        }
      }
      res.status = answer.status;
      if (!answer.retry_after.empty()) res.set_header("Retry-After", answer.retry_after);
      res.set_content(answer.body, "application/json");
    };
    // GET is limited to /api/ so that WatchTest can add its own "/watch" route; httplib takes the
    // first matching handler, and a catch-all would hide it. Requests to that route are therefore
    // not recorded.
    server_.Get("/api/.*", handler);
    server_.Patch(".*", handler);
    server_.Put(".*", handler);
    server_.Post(".*", handler);
    server_.Delete(".*", handler);
    // Binding happens before the thread starts, so the port is known as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost and leave join() waiting.
    for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~LocalServer() {
    // Makes listen_after_bind return, without which the join below would wait forever.
    server_.stop();
    thread_.join();
  }

  httplib::Server& Server() { return server_; }
  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replaces whatever is left of the previous script instead of adding to it.
  void Script(std::vector<Scripted> answers) {
    std::lock_guard lock(mutex_);
    script_.assign(answers.begin(), answers.end());
  }
  // Returns a copy, so a test can inspect it while the server goes on recording.
  std::vector<Recorded> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<Scripted> script_;
  std::vector<Recorded> requests_;
};

// Builds a client on the real clock. A failure is recorded against the test and gives null instead
// of ending it, since ASSERT macros cannot be used in a function that returns a value.
std::shared_ptr<RestClient> NewClient(RestConfig config) {
  auto client = RestClient::New(std::move(config), RealEnv());
  if (!client.ok()) ADD_FAILURE() << client.error().message();
  return client.ok() ? *client : nullptr;
}

// Reduces a result to its status, so that calls with and without a body fit the same table of
// cases.
Status Drop(const Result<std::string>& result) {
  if (!result.ok()) return result.error();
  return OkStatus();
}

class RestClientTest : public ::testing::Test {
 protected:
  LocalServer server_;
  // Declared after `server_` because it needs the server's URL. It is also destroyed first, so its
  // connections are gone before the server stops.
  std::shared_ptr<RestClient> client_ = NewClient({.Server = server_.Url()});
};

// Runs each kind of call once and compares what reached the server. All of them get the default
// 200, so the table is about the request, not the answer.
TEST_F(RestClientTest, SendsMethodsContentTypesAndBodies) {
  struct Case {
    std::string name;
    std::function<Status()> call;
    Recorded want;
  };
  const std::string large(5000, 'x');  // large enough for curl to ask for 100-continue
  // Two cases differ in who does the escaping. A node name is data, so "a b:c" must arrive as
  // "a%20b%3Ac"; a path given to Get is already built, so its "%3D" must arrive unchanged and not
  // be escaped twice.
  const std::vector<Case> cases = {
      {"get node",
       [&] { return Drop(client_->GetNode("n1")); },
       {"GET", "/api/v1/nodes/n1", "", "", "", ""}},
      {"merge patch",
       [&] { return client_->PatchNode("n1", PatchType::kMerge, R"({"a":1})"); },
       {"PATCH", "/api/v1/nodes/n1", "application/merge-patch+json", "", "", R"({"a":1})"}},
      {"strategic merge patch",
       [&] { return client_->PatchNode("n1", PatchType::kStrategicMerge, R"({"b":2})"); },
       {"PATCH", "/api/v1/nodes/n1", "application/strategic-merge-patch+json", "", "",
        R"({"b":2})"}},
      {"update",
       [&] { return client_->UpdateNode("n1", large); },
       {"PUT", "/api/v1/nodes/n1", "application/json", "", "", large}},
      {"post",
       [&] { return Drop(client_->Post("/api/v1/nodes", "{}")); },
       {"POST", "/api/v1/nodes", "application/json", "", "", "{}"}},
      {"post through the client interface",
       [&] {
         // Calls Post through the base class, so the virtual function is what gets tested.
         Client& client = *client_;
         return Drop(client.Post("/apis/coordination.k8s.io/v1/namespaces/ns/leases", "{}"));
       },
       {"POST", "/apis/coordination.k8s.io/v1/namespaces/ns/leases", "application/json", "", "",
        "{}"}},
      {"delete",
       [&] { return client_->Delete("/api/v1/nodes/n1"); },
       {"DELETE", "/api/v1/nodes/n1", "", "", "", ""}},
      {"config map",
       [&] { return Drop(client_->GetConfigMap("kube-system", "cm")); },
       {"GET", "/api/v1/namespaces/kube-system/configmaps/cm", "", "", "", ""}},
      {"names are escaped",
       [&] { return Drop(client_->GetNode("a b:c")); },
       {"GET", "/api/v1/nodes/a%20b%3Ac", "", "", "", ""}},
      {"raw paths keep their query",
       [&] { return Drop(client_->Get("/api/v1/nodes?limit=500&continue=abc%3D")); },
       {"GET", "/api/v1/nodes?limit=500&continue=abc%3D", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    const Status status = c.call();
    EXPECT_TRUE(status.ok()) << status.error().message();
    const auto requests = server_.Requests();
    // An ASSERT, because the checks below index the first element.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.want.method);
    EXPECT_EQ(requests[0].target, c.want.target);
    EXPECT_EQ(requests[0].content_type, c.want.content_type);
    // Holds for the 5000-byte update too, which shows that the empty "Expect:" header does its
    // work.
    EXPECT_EQ(requests[0].expect, "");
    EXPECT_EQ(requests[0].body, c.want.body);
  }
}

// These names would address something else if they were put into a path: an empty one would name
// the collection, ".." the parent and "a/b" a subresource. "%2e%2e" is "..", already escaped.
TEST_F(RestClientTest, RefusesNamesThatWouldChangeThePath) {
  for (const std::string name : {"", ".", "..", "a/b", "%2e%2e"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(client_->GetNode(name).ok());
    EXPECT_FALSE(client_->PatchNode(name, PatchType::kMerge, "{}").ok());
    EXPECT_FALSE(client_->GetConfigMap(name, "cm").ok());
  }
  // Proves that the names were refused before anything was sent, not answered with an error by the
  // server.
  EXPECT_TRUE(server_.Requests().empty());
}

// Each case needs its own client, because credentials go in through the config when the client is
// built.
TEST_F(RestClientTest, SendsCredentials) {
  struct Case {
    std::string name;
    RestConfig config;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bearer token", {.Server = server_.Url(), .BearerToken = "tok"}, "Bearer tok"},
      {"basic auth",
       {.Server = server_.Url(), .Username = "admin", .Password = "pw"},
       "Basic YWRtaW46cHc="},
      {"anonymous", {.Server = server_.Url()}, ""},
      {"bare host and port speak plain HTTP without TLS settings",
       {.Server = server_.Url().substr(7), .BearerToken = "tok"},
       "Bearer tok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    auto client = NewClient(c.config);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->Get("/api/v1/nodes").ok());
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(server_.Requests()[0].authorization, c.want);
  }
}

TEST_F(RestClientTest, MapsFailuresToErrors) {
  // The error's text must be the message field of the Status body, while the code comes from the
  // HTTP response.
  server_.Script({{404,
                   R"({"kind":"Status","apiVersion":"v1","status":"Failure",)"
                   R"("message":"nodes \"n1\" not found","reason":"NotFound","code":404})",
                   ""}});
  auto missing = client_->GetNode("n1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "nodes \"n1\" not found");
  EXPECT_EQ(missing.error().http_status(), 404);
  EXPECT_FALSE(IsConflict(missing.error()));

  server_.Script({{409, R"({"kind":"Status","message":"the object has been modified"})", ""}});
  Status conflict = client_->PatchNode("n1", PatchType::kMerge, "{}");
  ASSERT_FALSE(conflict.ok());
  EXPECT_TRUE(IsConflict(conflict.error()));
  // Callers add context to errors on the way up, so a wrapped conflict must still be recognised as
  // one.
  EXPECT_TRUE(IsConflict(Error::Wrap("failed to patch", conflict.error())));

  // A port nobody listens on: the transport error names the request and curl's reason.
  LocalServer closed;
  // Starting a server and stopping it yields a port that was free a moment ago and now has no
  // listener. The URL is taken while the server still runs.
  const std::string url = closed.Url();
  closed.Server().stop();
  auto client = NewClient({.Server = url});
  auto refused = client->Get("/api/v1/nodes");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("Get \"" + url + "/api/v1/nodes\": "))
      << refused.error().message();
  // Leaves out the first letter so that both "Connect" and "connect" match; the wording differs
  // between libcurl versions.
  EXPECT_NE(refused.error().message().find("onnect"), std::string::npos)
      << refused.error().message();
  // 0 tells callers that no HTTP response came at all.
  EXPECT_EQ(refused.error().http_status(), 0);
}

// Covers both conditions for a retry: a status of 429 or 5xx, and a Retry-After that is a whole
// number. The delays are 0, so the real clock costs no time.
TEST_F(RestClientTest, WaitsAndRetriesWhenTheServerAsksForIt) {
  const std::string busy = R"({"kind":"Status","message":"too many requests"})";
  struct Case {
    std::string name;
    std::vector<Scripted> script;
    size_t want_requests;
    int want_status;  // 0 for success
  };
  // The request counts follow from the script. Two 429s and then the default 200 make 3. Of twelve
  // 429s only 11 are used, one for the first attempt and ten for the retries, and the last one is
  // the error returned.
  const std::vector<Case> cases = {
      {"429 with Retry-After", {{429, busy, "0"}, {429, busy, "0"}}, 3, 0},
      {"503 with Retry-After", {{503, "", " 0 "}}, 2, 0},
      {"500 without Retry-After", {{500, "", ""}}, 1, 500},
      {"429 with a date in Retry-After", {{429, busy, "Wed, 21 Oct 2015 07:28:00 GMT"}}, 1, 429},
      {"409 with Retry-After", {{409, "", "0"}}, 1, 409},
      {"at most ten retries", std::vector<Scripted>(12, {429, busy, "0"}), 11, 429},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    server_.Script(c.script);
    const Status status = client_->PatchNode("n1", PatchType::kMerge, R"({"x":1})");
    const auto requests = server_.Requests();
    EXPECT_EQ(requests.size(), c.want_requests);
    // Each retry must carry the full body again, not an empty one.
    for (const Recorded& r : requests) EXPECT_EQ(r.body, R"({"x":1})");
    EXPECT_EQ(status.ok() ? 0 : status.error().http_status(), c.want_status);
    // The ten-retries case leaves one answer unused, which the next request would otherwise
    // receive.
    server_.Script({});
  }
}

// The wait a server asks for passes on the client's clock, for requests and for watches.
TEST_F(RestClientTest, RetryAfterWaitsOnTheEnvironmentsClock) {
  struct Case {
    std::string name;
    std::function<Status(RestClient&)> send;
  };
  // The two cases take different branches in Perform: the patch has no signal and sleeps, while
  // the watch waits on its stop signal, which stays open here, so that time alone ends the wait.
  const std::vector<Case> cases = {
      {"patch", [](RestClient& c) { return c.PatchNode("n1", PatchType::kMerge, "{}"); }},
      {"watch",
       [](RestClient& c) {
         StopSignal stop;
         return c.Watch(
             "/api/v1/nodes?watch=1", [](std::string_view) {}, stop);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = std::make_shared<norvane::testing::FakeEnv>();
    Result<std::shared_ptr<RestClient>> client = RestClient::New({.Server = server_.Url()}, env);
    ASSERT_TRUE(client.ok()) << client.error().message();
    server_.ClearRequests();
    // Asks for 7 seconds, then succeeds. The body "{}" with a newline suits both cases: a plain
    // body for the patch, one complete line for the watch.
    server_.Script({{429, R"({"kind":"Status","message":"busy"})", "7"}, {200, "{}\n", ""}});
    Status status;
    // The call blocks on the fake clock, so it needs its own thread. `status` is read only after
    // the join.
    std::thread sender([&] { status = c.send(**client); });
    // Time may move only once the sender is really waiting. An earlier Advance would pass before
    // the wait began and leave the sender blocked.
    ASSERT_TRUE(env->AwaitWaiters(1));
    EXPECT_EQ(server_.Requests().size(), 1u);
    // 6 of the 7 seconds: still one request. The next second completes the wait and lets the
    // second request go.
    env->Advance(6s);
    EXPECT_EQ(server_.Requests().size(), 1u);
    env->Advance(1s);
    sender.join();
    EXPECT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(server_.Requests().size(), 2u);
    server_.Script({});
  }
}

// Checks that the request timeout ends a call when the connection is open but nothing comes back,
// and that the same client works again afterwards.
TEST_F(RestClientTest, RequestsToAHungServerRunOutOfTimeAsErrors) {
  // The proxy takes connections and forwards nothing, as a stopped API server process does.
  norvane::testing::TcpProxy proxy("127.0.0.1", server_.Port());
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.Port());
  // Short, because each of the three cases has to wait it out in full.
  auto client = NewClient({.Server = url, .Timeout = 300ms});
  // The client connects lazily, so no connection exists yet and the first request already meets
  // the frozen proxy.
  proxy.Freeze();
  struct Case {
    std::string name;
    std::function<Status()> send;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"get", [&] { return Drop(client->GetNode("n1")); }, "Get \"" + url + "/api/v1/nodes/n1\": "},
      {"patch", [&] { return client->PatchNode("n1", PatchType::kMerge, "{}"); },
       "Patch \"" + url + "/api/v1/nodes/n1\": "},
      {"put", [&] { return client->UpdateNode("n1", "{}"); },
       "Put \"" + url + "/api/v1/nodes/n1\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status status = c.send();
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().message().starts_with(c.want_prefix)) << status.error().message();
    // Tells a timeout apart from a refused or reset connection, which would also give an error
    // with status 0.
    EXPECT_NE(status.error().message().find("timed out"), std::string::npos)
        << status.error().message();
    EXPECT_EQ(status.error().http_status(), 0);
  }
  proxy.Resume();
  // One attempt may outlast the 300 ms limit on a loaded machine (ThreadSanitizer, builds beside
  // the tests); a client left broken by the hang never gets through.
  Status after = Drop(client->GetNode("n1"));
  // Four more tries at most, each with its own 300 ms limit.
  for (int attempt = 1; !after.ok() && attempt < 5; ++attempt) after = Drop(client->GetNode("n1"));
  EXPECT_TRUE(after.ok()) << "the same client goes on once the server answers: "
                          << after.error().message();
}

// A bound request ends with its signal wherever it is: before its first attempt, in the wait
// the server asked for before the next one, or in flight. No attempt leaves after the close.
TEST_F(RestClientTest, ACanceledRequestSendsNothingMoreAndEndsAtOnce) {
  // On a fake clock a Retry-After wait cannot run out by itself, so in the second case only the
  // signal can end it.
  auto env = std::make_shared<norvane::testing::FakeEnv>();
  norvane::testing::TcpProxy proxy("127.0.0.1", server_.Port());
  // The timeout of 60 seconds runs on real time inside libcurl and is far above the 3-second bound
  // below, so it cannot be what ends a request.
  Result<std::shared_ptr<RestClient>> client = RestClient::New(
      {.Server = "http://127.0.0.1:" + std::to_string(proxy.Port()), .Timeout = 60s}, env);
  ASSERT_TRUE(client.ok()) << client.error().message();
  const std::string busy = R"({"kind":"Status","message":"busy"})";
  struct Case {
    std::string name;
    std::vector<Scripted> script;
    bool frozen;                 // the server takes the request and never answers
    int requests_before_cancel;  // what the server has seen when the signal closes
  };
  // One case for each place where Perform can notice the signal: before the first attempt, in the
  // wait between two attempts, and through the progress callback during a transfer.
  const std::vector<Case> cases = {
      {"closed before the call", {}, false, 0},
      {"in a Retry-After wait of a 429 storm", {{429, busy, "1"}, {429, busy, "1"}}, false, 1},
      {"in flight to a server that never answers", {}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    server_.Script(c.script);
    StopSignal cancel;
    // The bound client refers to `cancel` without owning it, so the signal is declared first and
    // outlives it.
    std::shared_ptr<Client> bound = (*client)->CancelledBy(cancel);
    if (c.requests_before_cancel == 0) cancel.Close();
    if (c.frozen) proxy.Freeze();
    // Starts as a success, so the failure checked below can only come from the call itself.
    Result<std::string> result = std::string();
    std::thread sender([&] { result = bound->Patch("/api/v1/nodes/a", PatchType::kMerge, "{}"); });
    if (c.frozen) {
      std::this_thread::sleep_for(300ms);  // the request is on the wire, unanswered
    } else if (c.requests_before_cancel > 0) {
      // Once the sender waits on the clock, its first attempt is over and the 429 has been read,
      // so the signal closes during the wait.
      ASSERT_TRUE(env->AwaitWaiters(1));
    }
    // A frozen proxy has not passed the request on, so the server has seen nothing yet. The 1 in
    // the table is what it sees after Resume, checked at the end of the loop.
    EXPECT_EQ(server_.Requests().size(), c.frozen ? 0u : std::size_t(c.requests_before_cancel));
    const auto closed = std::chrono::steady_clock::now();
    // In the first case the signal is already closed, and this closes it a second time.
    cancel.Close();
    sender.join();
    // libcurl looks at the signal about once a second while a transfer waits.
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 3s);
    ASSERT_FALSE(result.ok());
    // Being canceled must be distinguishable from a timeout or a lost connection.
    EXPECT_TRUE(IsCanceled(result.error())) << result.error().message();
    proxy.Resume();
    // Goes well past the 1 second that the 429 asked for, so an attempt still pending would be
    // sent now. The short real sleep after it gives such a request time to arrive and be counted.
    env->Advance(10s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server_.Requests().size(), std::size_t(c.requests_before_cancel))
        << "an attempt left after the cancel";
    server_.Script({});
  }
}

// A watch endpoint that sends `chunks` as separate writes, then ends or holds the stream open
// until the client leaves.
class WatchTest : public RestClientTest {
 protected:
  // Must be called at most once per test, before the watch starts. The lambdas capture copies of
  // the chunks and of the shared `done_`, because they run on server threads that can outlast this
  // object's own members.
  void Serve(std::vector<std::string> chunks, bool hold_open) {
    server_.Server().Get("/watch", [done = done_, chunks, hold_open](const httplib::Request&,
                                                                     httplib::Response& res) {
      // httplib gzips a JSON stream when the client accepts it, and so holds it back: a watch
      // must not ask for compression, or the held-open stream below shows nothing.
      res.set_chunked_content_provider("application/json",
                                       [done, chunks, hold_open](size_t, httplib::DataSink& sink) {
                                         // The pause after each write keeps the chunks apart on
                                         // the wire; written back to back they could reach the
                                         // client as one piece and hide errors in joining lines.
                                         for (const std::string& chunk : chunks) {
                                           if (!sink.write(chunk.data(), chunk.size()))
                                             return false;
                                           std::this_thread::sleep_for(5ms);
                                         }
                                         // Blank lines keep the stream going and show when the
                                         // client has left.
                                         while (hold_open && !*done && sink.write("\n", 1))
                                           std::this_thread::sleep_for(20ms);
                                         // Ends the chunked body properly, so the client sees a
                                         // finished response and not a broken connection.
                                         sink.done();
                                         return true;
                                       });
    });
  }
  // Releases the held-open stream before the fixture is destroyed. The provider's loop would
  // otherwise run on while the client stays connected, and the server's destructor waits for its
  // threads.
  void TearDown() override { *done_ = true; }

  // Shared with the server's threads, which the base class's server joins only after this
  // class's members are gone.
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

// Four chunks make three lines. The first line is cut before "n1", the second chunk ends one line
// and begins the next, and the last line has no newline, so it appears only because the splitter
// is finished at the end of the body.
TEST_F(WatchTest, DeliversCompleteLinesAcrossChunks) {
  Serve({R"({"type":"ADDED","object":{"metadata":{"name":)",
         R"("n1"}}})"
         "\n{\"type\":",
         R"("MODIFIED"})"
         "\n",
         R"({"type":"DELETED"})"},
        false);
  std::vector<std::string> lines;
  // Stays open: the watch returns because the server ends the stream.
  StopSignal stop;
  const Status status = client_->Watch(
      "/watch", [&](std::string_view line) { lines.emplace_back(line); }, stop);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(lines,
            (std::vector<std::string>{R"({"type":"ADDED","object":{"metadata":{"name":"n1"}}})",
                                      R"({"type":"MODIFIED"})", R"({"type":"DELETED"})"}));
}

TEST_F(WatchTest, EndsSoonAfterTheStopSignalCloses) {
  // Holds the stream open, so that only the stop signal can end this watch.
  Serve({"{\"type\":\"ADDED\"}\n"}, true);
  StopSignal stop;
  // Atomic because the callback counts on the watcher thread while this thread polls.
  std::atomic<int> lines{0};
  // Starts as an error, so a success can only come from the call having returned.
  Status status = Error("not returned");
  std::atomic<bool> returned{false};
  std::thread watcher([&] {
    status = client_->Watch(
        "/watch", [&](std::string_view) { ++lines; }, stop);
    returned = true;
  });
  // Waits up to 500 x 10 ms = 5 seconds for the first event, so the signal closes while the stream
  // is running and not before it began.
  for (int i = 0; i < 500 && lines == 0; ++i) std::this_thread::sleep_for(10ms);
  // The server keeps sending blank lines meanwhile, so a count of 1 also shows that empty lines do
  // not reach the callback.
  EXPECT_EQ(lines, 1);
  EXPECT_FALSE(returned);
  stop.Close();
  // Liveness, not speed: the watch notices the signal at its next progress call (~1 s).
  for (int i = 0; i < 1000 && !returned; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(returned);
  // `status` is not atomic, so it may be read only after the join.
  watcher.join();
  EXPECT_TRUE(status.ok()) << status.error().message();

  // A closed signal means no request at all.
  server_.ClearRequests();
  // Uses the recorded /api/ route on purpose, since requests to "/watch" leave no record to check.
  EXPECT_TRUE(client_
                  ->Watch(
                      "/api/v1/nodes?watch=1", [](std::string_view) {}, stop)
                  .ok());
  EXPECT_TRUE(server_.Requests().empty());
}

// The request timeout must not apply to a watch. If it did, the transfer would fail after 100 ms
// and the watch would return a timeout error instead of success.
TEST_F(WatchTest, HasNoDeadline) {
  Serve({"{\"type\":\"ADDED\"}\n"}, true);
  auto client = NewClient({.Server = server_.Url(), .Timeout = 100ms});
  StopSignal stop;
  std::atomic<int> lines{0};
  Status status = Error("not returned");
  std::thread watcher([&] {
    status = client->Watch(
        "/watch", [&](std::string_view) { ++lines; }, stop);
  });
  std::this_thread::sleep_for(600ms);  // six times the request deadline
  // Closing the signal turns a watch that is still running into a success. A watch that had
  // already failed would keep its error.
  stop.Close();
  watcher.join();
  EXPECT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(lines, 1);
}

TEST_F(WatchTest, ReportsHttpErrorsAndHonoursRetryAfter) {
  StopSignal stop;
  std::vector<std::string> lines;
  auto on_line = [&](std::string_view line) { lines.emplace_back(line); };

  // A watch refused with an error status must return the server's message as its error and pass
  // none of the body to the callback.
  server_.Script({{410, R"j({"kind":"Status","message":"too old resource version: 1 (5)"})j", ""}});
  Status gone = client_->Watch("/api/v1/nodes?watch=1&resourceVersion=1", on_line, stop);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "too old resource version: 1 (5)");
  EXPECT_EQ(gone.error().http_status(), 410);
  EXPECT_TRUE(lines.empty());

  server_.ClearRequests();
  // The first answer is an error and the second a stream, so the retry must judge its body by the
  // new status. With the old 429 still in place, the event would be lost.
  server_.Script(
      {{429, R"({"kind":"Status","message":"busy"})", "0"}, {200, "{\"type\":\"ADDED\"}\n", ""}});
  Status ok = client_->Watch("/api/v1/nodes?watch=1", on_line, stop);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(server_.Requests().size(), 2u);
  EXPECT_EQ(lines, std::vector<std::string>{"{\"type\":\"ADDED\"}"});
}

// Every response counts by verb and code, a retried request once per attempt; a request that
// got no response counts as "<error>"; a watch counts as WATCH and is no latency sample.
TEST_F(WatchTest, CountsEachResponseByVerbAndCode) {
  // Ends by itself after one line, so the watch below returns and is counted as a 200.
  Serve({"{}\n"}, false);
  metrics::Registry registry;
  auto& requests = registry.Counters("requests_total", "R.", {"verb", "code"});
  auto& latency = registry.Histograms("latency_seconds", "L.", {"verb"}, {3600});
  // Nobody advances this clock, so the scripted 429 has to ask for 0 seconds.
  auto env = std::make_shared<norvane::testing::FakeEnv>();
  Result<std::shared_ptr<RestClient>> client =
      RestClient::New({.Server = server_.Url()}, env, {&requests, &latency});
  ASSERT_TRUE(client.ok()) << client.error().message();
  // Shares the two metric families with the first client, so that a refused connection shows up in
  // the same output. Port 1 is expected to have no listener.
  Result<std::shared_ptr<RestClient>> nowhere =
      RestClient::New({.Server = "http://127.0.0.1:1"}, env, {&requests, &latency});
  ASSERT_TRUE(nowhere.ok()) << nowhere.error().message();

  // Used up in call order: 404 for the GET, 429 and 200 for the patch and its retry, 418 for the
  // POST. The PUT finds the script empty and gets the default 200. 418 is not among the listed
  // codes and so goes through the uncached lookup.
  server_.Script({{404, "{}", ""}, {429, "{}", "0"}, {200, "{}", ""}, {418, "{}", ""}});
  EXPECT_FALSE((*client)->Get("/api/v1/nodes/a").ok());                  // 404
  EXPECT_TRUE((*client)->PatchNode("a", PatchType::kMerge, "{}").ok());  // 429, 200
  EXPECT_FALSE((*client)->Post("/api/v1/nodes", "{}").ok());             // 418
  EXPECT_TRUE((*client)->Put("/api/v1/nodes/a", "{}").ok());             // 200
  EXPECT_FALSE((*nowhere)->Get("/api/v1/nodes").ok());                   // refused
  StopSignal stop;
  EXPECT_TRUE((*client)
                  ->Watch(
                      "/watch", [](std::string_view) {}, stop)
                  .ok());  // 200

  const std::string text = registry.Render();
  // The latency counts differ from the successes: GET has 2, the 404 and the refused connection,
  // as a failed attempt is timed too; PATCH has 2, the 429 and the retry that succeeded.
  for (const char* line : {
           "requests_total{verb=\"GET\",code=\"404\"} 1\n",
           "requests_total{verb=\"PATCH\",code=\"429\"} 1\n",
           "requests_total{verb=\"PATCH\",code=\"200\"} 1\n",
           "requests_total{verb=\"POST\",code=\"418\"} 1\n",
           "requests_total{verb=\"PUT\",code=\"200\"} 1\n",
           "requests_total{verb=\"GET\",code=\"<error>\"} 1\n",
           "requests_total{verb=\"WATCH\",code=\"200\"} 1\n",
           "latency_seconds_count{verb=\"GET\"} 2\n",
           "latency_seconds_count{verb=\"PATCH\"} 2\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // Not even a zero count may appear, because a watch passes no duration and its histogram is
  // never created.
  EXPECT_EQ(text.find("latency_seconds_count{verb=\"WATCH\"}"), std::string::npos) << text;
}

// 16 threads share one client and send 25 requests each, 400 in all. The server has 32 workers, so
// no kept-alive connection has to wait for another to end.
TEST_F(RestClientTest, ServesManyThreadsAtOnce) {
  constexpr int kThreads = 16;
  constexpr int kRequests = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value: the loop changes it while earlier threads still run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        // Unique across threads and rounds, such as "n-3-7", so a wrong answer cannot match by
        // chance.
        const std::string name = "n-" + std::to_string(t) + "-" + std::to_string(i);
        auto got = client_->GetNode(name);
        // Each answer echoes its own path: a crossed or mixed response shows here.
        if (!got.ok() || *got != "{\"path\":\"/api/v1/nodes/" + name + "\"}") ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server_.Requests().size(), static_cast<size_t>(kThreads * kRequests));
}

// These configs must be refused when the client is built, before any connection is tried, so
// nothing needs to listen on the ports named here.
TEST(RestClientBuildTest, RejectsBadServersAndTlsMaterial) {
  struct Case {
    std::string name;
    RestConfig config;
    std::string want;
  };
  // The unparsable URL has an unclosed bracket in its host and also carries a password, which lets
  // the loop check that the error text does not repeat the URL.
  const std::vector<Case> cases = {
      {"unsupported scheme",
       {.Server = "ftp://127.0.0.1:21"},
       "unsupported scheme \"ftp\" in server URL"},
      {"unparsable URL", {.Server = "https://user:p4ssw0rd@[::1"}, "invalid server URL: "},
      {"CA and insecure",
       {.Server = "https://127.0.0.1:1", .CAData = "x", .Insecure = true},
       "specifying a root certificates file with the insecure flag is not allowed"},
      {"CA without a certificate",
       {.Server = "https://127.0.0.1:1", .CAData = "not PEM"},
       "unable to load root certificates: no PEM certificate found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = RestClient::New(c.config, RealEnv());
    ASSERT_FALSE(client.ok());
    // Compares the beginning only, because libcurl's own reason follows "invalid server URL: ".
    EXPECT_TRUE(client.error().message().starts_with(c.want)) << client.error().message();
    EXPECT_EQ(client.error().message().find("p4ssw0rd"), std::string::npos);
  }
}

}  // namespace
}  // namespace norvane::kube
