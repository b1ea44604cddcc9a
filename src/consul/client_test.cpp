/*
 * Checks how NewClient combines configuration and environment, and what the resulting client sends
 * over plain HTTP, TLS and a Unix socket. Each test starts one or more test servers through the
 * fixture, builds a client from a Config and an environment lookup, and then inspects the recorded
 * requests, the stored values or the error text. The environment is normally a map passed in by
 * the test, so cases stay independent of the machine; one test sets real process variables
 * instead.
 */
#include "consul/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "consul_server/consul_server.h"
#include "env/env.h"
#include "support/temp_dir.h"

namespace norvane::consul {
namespace {

using testing::ConsulServer;
using testing::ConsulServerOptions;
using testing::ConsulTransport;

EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  // The closure owns the map, so the lookup stays valid after the caller's temporary is gone. An
  // absent name gives nullopt, which differs from a variable set to an empty text.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname reads its number back. The socket
  // never listens and is closed before the return, so a connection to the port is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class ClientTest : public ::testing::Test {
 protected:
  void TearDown() override { servers_.clear(); }

  // The returned reference stays valid when a later call grows servers_, because the vector holds
  // pointers and the servers themselves do not move. Tests rely on this when they start two.
  ConsulServer& Start(ConsulServerOptions options = {}) {
    if (options.transport == ConsulTransport::kHttps) {
      // The directory is numbered by the servers already started, tls0 then tls1, so a second
      // server does not overwrite the first one's certificates. The Unix socket path below is
      // fixed, which allows one such server per test.
      options.tls_dir = dir_ + "/tls" + std::to_string(servers_.size());
      std::filesystem::create_directories(options.tls_dir);
    }
    if (options.transport == ConsulTransport::kUnix) options.unix_socket_path = dir_ + "/c.sock";
    servers_.push_back(std::make_unique<ConsulServer>(options));
    Status started = servers_.back()->Start();
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a reference cannot do.
    EXPECT_TRUE(started.ok()) << started.error().message();
    return *servers_.back();
  }

  // The declaration order matters: dir_ is initialised from tmp_, and members are destroyed in
  // reverse, so the servers go before the directory that holds their certificates and socket.
  testing::TempDir tmp_;
  const std::string dir_ = tmp_.Path();
  std::vector<std::unique_ptr<ConsulServer>> servers_;
};

TEST_F(ClientTest, ProbesTheLeaderWithDatacenterAndToken) {
  ConsulServer& server = Start({.datacenter = "dc7", .required_token = "tok-1"});
  Result<std::shared_ptr<Client>> client = NewClient({server.Url(), "tok-1", "dc7"}, MapEnv({}));
  ASSERT_TRUE(client.ok()) << client.error().message();
  std::vector<testing::RecordedRequest> requests = server.Requests();
  // Building a client costs exactly one request, the leader probe.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/status/leader");
  EXPECT_EQ(requests[0].query, "dc=dc7");
  EXPECT_EQ(requests[0].Header("X-Consul-Token"), "tok-1");
}

TEST_F(ClientTest, NewClientFailures) {
  ConsulServer& server = Start();
  ConsulServer& failing = Start();
  // The padding around the body checks that the error text is trimmed.
  failing.FailWith(500, "  leader lost \n");
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    std::string name;
    Config config;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"unknown scheme",
       {"ftp://127.0.0.1:" + std::to_string(server.Port()), "", ""},
       "cannot create Consul client: Unknown protocol scheme: ftp"},
      {"unreachable",
       {closed, "", ""},
       "cannot connect to Consul: GET \"http://" + closed + "/v1/status/leader\": "},
      {"error status",
       {failing.Url(), "", ""},
       "cannot connect to Consul: Unexpected response code: 500 (leader lost)"},
      {"unknown datacenter",
       {server.Url(), "", "nowhere"},
       "cannot connect to Consul: Unexpected response code: 500 (No path to datacenter)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::shared_ptr<Client>> client = NewClient(c.config, MapEnv({}));
    ASSERT_FALSE(client.ok());
    // rfind with position 0 tests for a prefix. The end of the unreachable message comes from the
    // failed connection, so it is not compared.
    EXPECT_EQ(client.error().message().rfind(c.want_prefix, 0), 0u) << client.error().message();
    // Wrapping must keep the original error reachable as the cause.
    EXPECT_NE(client.error().cause(), nullptr);
  }
  // Only the unknown datacenter case reached the server: the scheme fails before any request.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(ClientTest, EmptyLeaderPasses) {
  ConsulServer& server = Start();
  // The probe looks at the status and not at the body, so a cluster that names no leader still
  // passes.
  server.SetLeader("");
  EXPECT_TRUE(NewClient({server.Url(), "", ""}, MapEnv({})).ok());
}

TEST_F(ClientTest, DefaultAddressIsLocalAgent) {
  Result<std::shared_ptr<Client>> client = NewClient({}, MapEnv({}));
  // The default address is fixed, so an agent running on this machine could answer the probe. The
  // test is then skipped, since it has no failure to inspect.
  if (client.ok()) GTEST_SKIP() << "an agent answers on 127.0.0.1:8500 here";
  EXPECT_EQ(client.error().message().rfind(
                "cannot connect to Consul: GET \"http://127.0.0.1:8500/v1/status/leader\": ", 0),
            0u)
      << client.error().message();
}

TEST_F(ClientTest, ReadsTheProcessEnvironment) {
  ConsulServer& server = Start({.required_token = "from-env"});
  ::setenv("CONSUL_HTTP_ADDR", server.Url().c_str(), 1);
  ::setenv("CONSUL_HTTP_TOKEN", "from-env", 1);
  // Both variables are removed right after this call and before the ASSERT, which could leave the
  // test early and leak them into later tests. The lambda owns the environment object it reads
  // from.
  Result<std::shared_ptr<Client>> client =
      NewClient({}, [env = RealEnv()](const std::string& name) { return env->Variable(name); });
  ::unsetenv("CONSUL_HTTP_ADDR");
  ::unsetenv("CONSUL_HTTP_TOKEN");
  ASSERT_TRUE(client.ok()) << client.error().message();
  // The write succeeds with the variables already gone, so the client works from the address and
  // token resolved when it was built.
  EXPECT_TRUE((*client)->KVPut("k", "v").ok());
  EXPECT_EQ(server.Value("k"), "v");
}

TEST_F(ClientTest, EnvironmentFillsWhatTheConfigurationLeavesEmpty) {
  ConsulServer& server = Start({.required_token = "cfg-token"});
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    std::string name;
    Config config;
    std::map<std::string, std::string> env;
    std::string want_token;
    std::string want_query;
  };
  // In the second case the environment names a closed port and a wrong token, so using either in
  // place of the configuration would make the case fail. The third shows a space in the namespace
  // escaped as %20.
  const std::vector<Case> cases = {
      {"address and token from environment",
       {},
       {{"CONSUL_HTTP_ADDR", server.Url()}, {"CONSUL_HTTP_TOKEN", "cfg-token"}},
       "cfg-token",
       ""},
      {"configuration wins",
       {server.Url(), "cfg-token", ""},
       {{"CONSUL_HTTP_ADDR", closed}, {"CONSUL_HTTP_TOKEN", "env-token"}},
       "cfg-token",
       ""},
      {"namespace and partition",
       {server.Url(), "cfg-token", "dc1"},
       {{"CONSUL_NAMESPACE", "team a"}, {"CONSUL_PARTITION", "p1"}},
       "cfg-token",
       "dc=dc1&ns=team%20a&partition=p1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases; clearing leaves just this case's probe and read to count.
    server.ClearRequests();
    Result<std::shared_ptr<Client>> client = NewClient(c.config, MapEnv(c.env));
    ASSERT_TRUE(client.ok()) << client.error().message();
    // The key was never stored. A missing key is still a successful read, with nullopt as its
    // value.
    ASSERT_TRUE((*client)->KVGet("some/key").ok());
    std::vector<testing::RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const testing::RecordedRequest& r : requests) {
      EXPECT_EQ(r.Header("X-Consul-Token"), c.want_token);
      EXPECT_EQ(r.query, c.want_query);
    }
  }
}

TEST_F(ClientTest, SpeaksTls) {
  ConsulServer& server = Start({.transport = ConsulTransport::kHttps});
  ConsulServer& mutual = Start({.transport = ConsulTransport::kHttps, .require_client_cert = true});
  const testing::TestPki& pki = server.Pki();
  const std::string plain_address = "127.0.0.1:" + std::to_string(server.Port());
  std::filesystem::create_directories(dir_ + "/cas");
  // The file keeps a plain name and not a subject hash, so the CA directory case passes only if
  // files are found whatever they are called.
  std::filesystem::copy_file(pki.ca_file, dir_ + "/cas/ca.pem");
  struct Case {
    std::string name;
    std::string address;
    std::map<std::string, std::string> env;
    bool want_ok;
  };
  // The cases differ in address and environment only. Each accepted setting has a refused
  // counterpart, such as the same CA with a server name outside the certificate, so a client that
  // skipped the check would be noticed.
  const std::vector<Case> cases = {
      {"CA file", server.Url(), {{"CONSUL_CACERT", pki.ca_file}}, true},
      {"CA directory", server.Url(), {{"CONSUL_CAPATH", dir_ + "/cas"}}, true},
      {"unknown authority", server.Url(), {}, false},
      {"verification off", server.Url(), {{"CONSUL_HTTP_SSL_VERIFY", "false"}}, true},
      {"CONSUL_HTTP_SSL on a bare address",
       plain_address,
       {{"CONSUL_HTTP_SSL", "true"}, {"CONSUL_CACERT", pki.ca_file}},
       true},
      {"plain HTTP to a TLS port", plain_address, {}, false},
      {"server name in the certificate",
       server.Url(),
       {{"CONSUL_CACERT", pki.ca_file}, {"CONSUL_TLS_SERVER_NAME", "consul.test"}},
       true},
      {"server name not in the certificate",
       server.Url(),
       {{"CONSUL_CACERT", pki.ca_file}, {"CONSUL_TLS_SERVER_NAME", "other.test"}},
       false},
      {"client certificate",
       mutual.Url(),
       {{"CONSUL_CACERT", mutual.Pki().ca_file},
        {"CONSUL_CLIENT_CERT", mutual.Pki().client_cert_file},
        {"CONSUL_CLIENT_KEY", mutual.Pki().client_key_file}},
       true},
      {"client certificate missing",
       mutual.Url(),
       {{"CONSUL_CACERT", mutual.Pki().ca_file}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::shared_ptr<Client>> client = NewClient({c.address, "", ""}, MapEnv(c.env));
    // An unexpected success has no error to print, hence the test of ok() before error() is
    // called.
    EXPECT_EQ(client.ok(), c.want_ok) << (client.ok() ? "" : client.error().message());
    // Every refusal must come from the probe request, not from resolving the settings.
    if (!client.ok()) {
      EXPECT_EQ(client.error().message().rfind("cannot connect to Consul: GET \"", 0), 0u)
          << client.error().message();
    }
  }
}

// SSL_CERT_FILE and SSL_CERT_DIR stand in for the system's store: it trusts the server's
// authority. A configured CA of another authority must then fail the connection.
TEST_F(ClientTest, AConfiguredCaIsTheOnlyOneTrusted) {
  ConsulServer& server = Start({.transport = ConsulTransport::kHttps});
  const std::string system_file = server.Pki().ca_file;
  const std::string system_dir = dir_ + "/system";
  std::filesystem::create_directories(system_dir);
  ASSERT_TRUE(testing::WriteHashedCa(system_file, system_dir).ok());
  std::filesystem::create_directories(dir_ + "/other");
  // A second authority that did not sign the server's certificate.
  Result<testing::TestPki> other = testing::WriteTestPki(dir_ + "/other", "another CA");
  ASSERT_TRUE(other.ok()) << other.error().message();
  std::filesystem::create_directories(dir_ + "/other-cas");
  std::filesystem::copy_file(other->ca_file, dir_ + "/other-cas/ca.pem");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool want_ok;
  };
  // The first two cases prove that the system store alone is enough, so the three refusals after
  // them can only come from the configured CA replacing it. The last one shows that a configured
  // CA that fits still connects.
  const std::vector<Case> cases = {
      {"system file", {{"SSL_CERT_FILE", system_file}}, true},
      {"system directory", {{"SSL_CERT_DIR", system_dir}}, true},
      {"CA file beside a system file",
       {{"SSL_CERT_FILE", system_file}, {"CONSUL_CACERT", other->ca_file}},
       false},
      {"CA file beside a system directory",
       {{"SSL_CERT_DIR", system_dir}, {"CONSUL_CACERT", other->ca_file}},
       false},
      {"CA directory beside a system directory",
       {{"SSL_CERT_DIR", system_dir}, {"CONSUL_CAPATH", dir_ + "/other-cas"}},
       false},
      {"the system's authority given as the CA",
       {{"SSL_CERT_DIR", system_dir}, {"CONSUL_CACERT", system_file}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::shared_ptr<Client>> client = NewClient({server.Url(), "", ""}, MapEnv(c.env));
    EXPECT_EQ(client.ok(), c.want_ok) << (client.ok() ? "" : client.error().message());
  }
}

TEST_F(ClientTest, SpeaksOverAUnixSocket) {
  ConsulServer& server = Start({.transport = ConsulTransport::kUnix});
  Result<std::shared_ptr<Client>> client = NewClient({server.Url(), "", ""}, MapEnv({}));
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_TRUE((*client)->KVPut("over/socket", "yes").ok());
  EXPECT_EQ(server.Value("over/socket"), "yes");

  // The same client is used after the server stops: the call must return an error that names the
  // socket path, since the URL alone would not tell where the connection failed.
  server.Stop();
  Status gone = (*client)->KVDelete("over/socket");
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().message().find("(unix socket " + dir_ + "/c.sock)"), std::string::npos)
      << gone.error().message();
}

}  // namespace
}  // namespace norvane::consul
