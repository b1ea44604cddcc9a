/*
 * Checks the test Consul server through real client connections. One test runs a table of requests
 * in order against a single server, and another checks the JSON metadata of a prefix listing. The
 * rest cover injected failures, stalls, Stop, and the HTTPS and Unix socket transports. Each test
 * builds its own server, and those that stall a request send it from a second thread because the
 * call blocks.
 */
#include "consul_server/consul_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace norvane::testing {
namespace {

struct Step {
  std::string name;
  std::string method;
  std::string target;
  std::string body;
  httplib::Headers headers;
  int want_status;
  std::string want_body;  // "*": not compared
};

// A method other than PUT or DELETE is sent as GET, and the body is used only for PUT.
httplib::Result Send(httplib::Client& client, const Step& s) {
  if (s.method == "PUT") return client.Put(s.target, s.headers, s.body, "application/octet-stream");
  if (s.method == "DELETE") return client.Delete(s.target, s.headers);
  return client.Get(s.target, s.headers);
}

class ConsulServerTest : public ::testing::Test {
 protected:
  // Must stay declared before dir_: members are initialised in declaration order, and dir_ reads
  // the path from here.
  TempDir temp_;
  const std::string dir_ = temp_.Path();
};

TEST_F(ConsulServerTest, AnswersLikeConsul) {
  ConsulServer server({.required_token = "s3cret"});
  ASSERT_TRUE(server.Start().ok());
  httplib::Client client("127.0.0.1", server.Port());
  const httplib::Headers token = {{"X-Consul-Token", "s3cret"}};
  // Exactly the limit, 524288 bytes, is accepted; big + "y" makes 524289 and is refused.
  const std::string big(ConsulServer::kMaxValueSize, 'x');
  // The order of the rows matters because they share one store, which is empty for the first six.
  // The bearer and token parameter rows expect 404, which shows that the token was accepted, since
  // a refused one gives 403.
  const std::vector<Step> steps = {
      {"leader needs no token", "GET", "/v1/status/leader", "", {}, 200, R"("127.0.0.1:8300")"},
      {"no token", "GET", "/v1/kv/a", "", {}, 403, "Permission denied"},
      {"wrong token", "GET", "/v1/kv/a", "", {{"X-Consul-Token", "nope"}}, 403, "ACL not found"},
      {"bearer token", "GET", "/v1/kv/a", "", {{"Authorization", "Bearer s3cret"}}, 404, ""},
      {"token parameter", "GET", "/v1/kv/a?token=s3cret", "", {}, 404, ""},
      {"missing key", "GET", "/v1/kv/a", "", token, 404, ""},
      {"put", "PUT", "/v1/kv/a/b", "value 1", token, 200, "true"},
      {"put with flags", "PUT", "/v1/kv/a/bc?flags=42", "", token, 200, "true"},
      {"put folder key", "PUT", "/v1/kv/a/", "", token, 200, "true"},
      {"put escaped key", "PUT", "/v1/kv/x/q%3F%23%20k", "odd", token, 200, "true"},
      {"put without key", "PUT", "/v1/kv/", "v", token, 400, "Missing key name"},
      {"put 512 KiB", "PUT", "/v1/kv/big", big, token, 200, "true"},
      {"put too large", "PUT", "/v1/kv/big", big + "y", token, 413,
       "Request body(524289 bytes) too large, max size: 524288 bytes. See "
       "https://developer.hashicorp.com/docs/agent/config/config-files#kv_max_value_size."},
      {"raw", "GET", "/v1/kv/a/b?raw", "", token, 200, "value 1"},
      {"raw escaped key", "GET", "/v1/kv/x/q%3F%23%20k?raw", "", token, 200, "odd"},
      {"empty prefix", "GET", "/v1/kv/zz?recurse", "", token, 404, ""},
      {"own datacenter", "GET", "/v1/kv/a/b?raw&dc=dc1", "", token, 200, "value 1"},
      {"other datacenter", "GET", "/v1/kv/a/b?dc=dc9", "", token, 500, "No path to datacenter"},
      {"delete", "DELETE", "/v1/kv/a/b", "", token, 200, "true"},
      {"deleted", "GET", "/v1/kv/a/b", "", token, 404, ""},
      {"delete prefix", "DELETE", "/v1/kv/x?recurse", "", token, 200, "true"},
      {"prefix deleted", "GET", "/v1/kv/x?recurse", "", token, 404, ""},
      {"delete without key", "DELETE", "/v1/kv/", "", token, 400, "Missing key name"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    httplib::Result res = Send(client, s);
    // Without a response there is nothing to compare, so the test stops before res is
    // dereferenced.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, s.want_status);
    if (s.want_body != "*") {
      EXPECT_EQ(res->body, s.want_body);
    }
    // KV reads carry the index on a miss as well as on a hit. Statuses 403 and 500 are left out
    // because they are answered before HandleGet sets the header.
    if (s.method == "GET" && s.target.find("/v1/kv/") == 0 &&
        (res->status == 200 || res->status == 404)) {
      EXPECT_TRUE(res->has_header("X-Consul-Index"));
    }
  }
  // Keys come back in byte order. a/b and the key under x/ were deleted above, and the refused
  // writes added nothing.
  EXPECT_EQ(server.Keys(), (std::vector<std::string>{"a/", "a/bc", "big"}));
}

TEST_F(ConsulServerTest, ListsEntriesWithMetadata) {
  ConsulServer server;
  ASSERT_TRUE(server.Start().ok());
  // The index starts at 10, so these four writes get 11, 12, 13 and 14.
  server.PutValue("p/one", "hello");
  server.PutValue("p/", "");
  server.PutValue("pq", "x", 7);
  server.PutValue("q", "other");
  httplib::Client client("127.0.0.1", server.Port());
  httplib::Result res = client.Get("/v1/kv/p?recurse");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  nlohmann::json got = nlohmann::json::parse(res->body);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["Key"], "p/");
  EXPECT_TRUE(got[0]["Value"].is_null());
  EXPECT_EQ(got[1]["Key"], "p/one");
  EXPECT_EQ(got[1]["Value"], "aGVsbG8=");
  EXPECT_EQ(got[2]["Key"], "pq");
  EXPECT_EQ(got[2]["Flags"], 7);
  for (const auto& entry : got) {
    for (const char* member : {"LockIndex", "CreateIndex", "ModifyIndex"}) {
      EXPECT_TRUE(entry[member].is_number()) << member;
    }
  }
  // pq is the newest match, written at 13, so the header says 13 and not 14, which belongs to q
  // outside the prefix.
  EXPECT_EQ(res->get_header_value("X-Consul-Index"), got[2]["ModifyIndex"].dump());
}

TEST_F(ConsulServerTest, FailsStallsAndRecordsOnDemand) {
  ConsulServer server;
  ASSERT_TRUE(server.Start().ok());
  httplib::Client client("127.0.0.1", server.Port());

  server.FailWith(500, "boom");
  httplib::Result failed = client.Get("/v1/status/leader");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "boom");
  server.ClearFailure();

  server.Stall(true);
  auto stalled = std::async(std::launch::async, [&] {
    // The request has a client of its own because the call does not return until the stall ends.
    httplib::Client other("127.0.0.1", server.Port());
    return other.Get("/v1/status/leader", {{"X-Test", "1"}});
  });
  // Without this wait, Stall(false) could run before the request arrived, and nothing would have
  // been stalled.
  ASSERT_TRUE(server.WaitForStalled(1, std::chrono::seconds(10)));
  server.Stall(false);
  httplib::Result released = stalled.get();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->status, 200);

  std::vector<RecordedRequest> requests = server.Requests();
  // The request answered with the injected failure was recorded too, as entry 0; the released one
  // is entry 1.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/v1/status/leader");
  EXPECT_EQ(requests[1].Header("x-test"), "1");
}

TEST_F(ConsulServerTest, StopReleasesStalledRequests) {
  ConsulServer server;
  ASSERT_TRUE(server.Start().ok());
  server.Stall(true);
  auto stalled = std::async(std::launch::async, [&] {
    httplib::Client client("127.0.0.1", server.Port());
    return client.Get("/v1/status/leader");
  });
  ASSERT_TRUE(server.WaitForStalled(1, std::chrono::seconds(10)));
  server.Stop();
  // Only the return matters here. Stop may cut the connection before the answer arrives, so the
  // result is not checked.
  stalled.get();
}

TEST_F(ConsulServerTest, ServesHttpsAndUnixSockets) {
  ConsulServer tls({.transport = ConsulServer::Transport::kHttps, .tls_dir = dir_});
  ASSERT_TRUE(tls.Start().ok());
  EXPECT_EQ(tls.Url(), "https://127.0.0.1:" + std::to_string(tls.Port()));
  httplib::SSLClient https("127.0.0.1", tls.Port());
  // With verification on, the handshake succeeds only if the server's certificate chains to this
  // generated CA and is valid for 127.0.0.1.
  https.set_ca_cert_path(tls.Pki().ca_file.c_str());
  https.enable_server_certificate_verification(true);
  httplib::Result res = https.Get("/v1/status/leader");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);

  const std::string socket = dir_ + "/consul.sock";
  ConsulServer unix_server(
      {.transport = ConsulServer::Transport::kUnix, .unix_socket_path = socket});
  ASSERT_TRUE(unix_server.Start().ok());
  EXPECT_EQ(unix_server.Url(), "unix://" + socket);
  EXPECT_TRUE(std::filesystem::is_socket(socket));
  unix_server.Stop();
  // Stop removes the socket file as well as closing the socket.
  EXPECT_FALSE(std::filesystem::exists(socket));
}

}  // namespace
}  // namespace norvane::testing
