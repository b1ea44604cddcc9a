/*
 * Checks ResolveSettings from the outside, with real files in a temporary directory and an
 * environment made from a map. Most tests are tables: each row gives a configuration and
 * variables, and one loop resolves it and compares the fields or the error message. Between them
 * they cover which source wins, the TLS files, the time-outs and the exact wording of failures. A
 * new rule usually needs just another row.
 */
#include "consul/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "pki/test_pki.h"
#include "support/temp_dir.h"

namespace norvane::consul {
namespace {

namespace fs = std::filesystem;

// The map is moved into the returned function, which therefore owns its variables and can outlive
// the caller's argument. The process environment is not consulted, so variables set on the machine
// can't change a result.
EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class SettingsTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    return tmp_.Write(name, text);
  }

  testing::TempDir tmp_;
  // Members are initialised in declaration order, so tmp_ must stay above dir_, which calls it.
  const std::string dir_ = tmp_.Path();
};

TEST_F(SettingsTest, ResolvesAddressTokenAndScheme) {
  // The blanks and the newline around the token show that the file's text is trimmed.
  const std::string token_file = Write("token", "  file-token\n");
  const std::string blank_file = Write("blank", " \n");
  // The member defaults repeat the expected defaults, so a row names only the fields that should
  // differ from them.
  struct Want {
    std::string scheme = "http";
    std::string address = "127.0.0.1:8500";
    std::string path_prefix = "";
    std::string unix_socket = "";
    std::string token = "";
  };
  struct Case {
    std::string name;
    Config config;
    std::map<std::string, std::string> env;
    Want want;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, {}, {}},
      {"host and port", {"consul:8500", "", ""}, {}, {.address = "consul:8500"}},
      {"http scheme", {"http://10.0.0.1:8500", "", ""}, {}, {.address = "10.0.0.1:8500"}},
      {"https scheme", {"https://consul:8501", "", ""}, {}, {"https", "consul:8501"}},
      {"proxy prefix",
       {"https://gw:443/consul/api", "", ""},
       {},
       {"https", "gw:443", "/consul/api"}},
      {"unix socket", {"unix:///run/consul.sock", "", ""}, {}, {.unix_socket = "/run/consul.sock"}},
      {"address from environment",
       {},
       {{"CONSUL_HTTP_ADDR", "https://env:8501"}},
       {"https", "env:8501"}},
      {"configured address wins",
       {"cfg:1", "", ""},
       {{"CONSUL_HTTP_ADDR", "env:2"}},
       {.address = "cfg:1"}},
      {"empty variable is unset", {}, {{"CONSUL_HTTP_ADDR", ""}}, {}},
      {"CONSUL_HTTP_SSL", {"cfg:1", "", ""}, {{"CONSUL_HTTP_SSL", "true"}}, {"https", "cfg:1"}},
      {"CONSUL_HTTP_SSL keeps TLS over http://",
       {"http://cfg:1", "", ""},
       {{"CONSUL_HTTP_SSL", "1"}},
       {"https", "cfg:1"}},
      {"CONSUL_HTTP_SSL false",
       {"https://cfg:1", "", ""},
       {{"CONSUL_HTTP_SSL", "false"}},
       {"https", "cfg:1"}},
      {"CONSUL_HTTP_SSL not a boolean", {}, {{"CONSUL_HTTP_SSL", "yes"}}, {}},
      {"token from environment", {}, {{"CONSUL_HTTP_TOKEN", "env-token"}}, {.token = "env-token"}},
      {"token file over token variable",
       {},
       {{"CONSUL_HTTP_TOKEN", "env-token"}, {"CONSUL_HTTP_TOKEN_FILE", token_file}},
       {.token = "file-token"}},
      {"blank token file falls back",
       {},
       {{"CONSUL_HTTP_TOKEN", "env-token"}, {"CONSUL_HTTP_TOKEN_FILE", blank_file}},
       {.token = "env-token"}},
      {"configured token wins",
       {"", "cfg-token", ""},
       {{"CONSUL_HTTP_TOKEN", "env-token"}, {"CONSUL_HTTP_TOKEN_FILE", token_file}},
       {.token = "cfg-token"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ClientSettings> got = ResolveSettings(c.config, MapEnv(c.env));
    // A failed result holds no settings to compare, so the test stops here rather than reading
    // through it.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->scheme, c.want.scheme);
    EXPECT_EQ(got->address, c.want.address);
    EXPECT_EQ(got->path_prefix, c.want.path_prefix);
    EXPECT_EQ(got->unix_socket, c.want.unix_socket);
    EXPECT_EQ(got->token, c.want.token);
  }
}

// Sets CONSUL_CACERT and CONSUL_CAPATH together first, to see the file win, then the directory
// alone, to see its files joined.
TEST_F(SettingsTest, ResolvesScopeAndTls) {
  Result<testing::TestPki> pki = testing::WriteTestPki(dir_);
  ASSERT_TRUE(pki.ok()) << pki.error().message();
  // The nested directory makes the second certificate reachable only if the search is recursive.
  fs::create_directories(dir_ + "/cas/sub");
  fs::copy_file(pki->ca_file, dir_ + "/cas/a.pem");
  // Any certificate will do as the second file, since loading a bundle checks just that each file
  // holds one.
  fs::copy_file(pki->server_cert_file, dir_ + "/cas/sub/b.pem");
  std::ifstream ca_in(pki->ca_file);
  // The empty braces are the end-of-stream iterator, so the whole file is read and can be compared
  // byte for byte.
  const std::string ca_pem((std::istreambuf_iterator<char>(ca_in)), {});

  Result<ClientSettings> got =
      ResolveSettings({"", "", "dc2"}, MapEnv({{"CONSUL_NAMESPACE", "team-a"},
                                               {"CONSUL_PARTITION", "part-1"},
                                               {"CONSUL_CACERT", pki->ca_file},
                                               {"CONSUL_CAPATH", dir_ + "/cas"},
                                               {"CONSUL_CLIENT_CERT", pki->client_cert_file},
                                               {"CONSUL_CLIENT_KEY", pki->client_key_file},
                                               {"CONSUL_TLS_SERVER_NAME", "consul.test:8501"},
                                               {"CONSUL_HTTP_SSL_VERIFY", "false"}}));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->datacenter, "dc2");
  EXPECT_EQ(got->ns, "team-a");
  EXPECT_EQ(got->partition, "part-1");
  EXPECT_EQ(got->ca_pem, ca_pem);  // the file wins over the directory
  EXPECT_NE(got->client_cert_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(got->client_key_pem.find("PRIVATE KEY"), std::string::npos);
  // The port given in the variable is dropped, because certificates are checked against a host
  // name alone.
  EXPECT_EQ(got->tls_server_name, "consul.test");
  EXPECT_FALSE(got->verify);

  Result<ClientSettings> from_dir = ResolveSettings({}, MapEnv({{"CONSUL_CAPATH", dir_ + "/cas"}}));
  ASSERT_TRUE(from_dir.ok()) << from_dir.error().message();
  // The first marker opens the bundle and the last one stands further on, so it holds at least two
  // certificates.
  EXPECT_EQ(from_dir->ca_pem.find("-----BEGIN CERTIFICATE-----"), 0u);
  EXPECT_NE(from_dir->ca_pem.rfind("-----BEGIN CERTIFICATE-----"), 0u);  // both files
  EXPECT_TRUE(from_dir->verify);

  // If the path were opened, a missing /x would make the call fail; success shows that the lone
  // variable is ignored.
  Result<ClientSettings> half = ResolveSettings({}, MapEnv({{"CONSUL_CLIENT_CERT", "/x"}}));
  ASSERT_TRUE(half.ok());  // a certificate without a key is not used
  EXPECT_EQ(half->client_cert_pem, "");
}

// Covers zero, negative and positive values. The expected 30 and 5 seconds are written out rather
// than taken from the default constants, so changing a default fails this test.
TEST_F(SettingsTest, TimeoutsThatAreNotPositiveTakeTheirDefaults) {
  struct Case {
    std::int64_t request, connect;
    std::chrono::seconds want_request, want_connect;
  };
  const std::vector<Case> cases = {
      {0, 0, std::chrono::seconds(30), std::chrono::seconds(5)},
      {-1, -7, std::chrono::seconds(30), std::chrono::seconds(5)},
      {12, 3, std::chrono::seconds(12), std::chrono::seconds(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.request) + " " + std::to_string(c.connect));
    // The last two Config values are the request and connect time-outs in seconds, in that order.
    Result<ClientSettings> got = ResolveSettings({"", "", "", c.request, c.connect}, MapEnv({}));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->request_timeout, c.want_request);
    EXPECT_EQ(got->connect_timeout, c.want_connect);
  }
}

TEST_F(SettingsTest, RejectsBadSettings) {
  // This file can be read but holds no certificate, which separates parse failures from read
  // failures.
  const std::string not_pem = Write("not.pem", "hello\n");
  // One text file is enough to fail the whole directory: files without a certificate aren't
  // skipped.
  fs::create_directories(dir_ + "/mixed");
  Write("mixed/notes.txt", "no certificate here\n");
  const std::string missing = dir_ + "/missing";
  struct Case {
    std::string name;
    Config config;
    std::map<std::string, std::string> env;
    std::string want;  // exact message
  };
  // Messages are compared in full, including the system's text for a missing file. In the client
  // certificate row the key path does exist, so the error can only come from the certificate. The
  // token row has a line break that would start a second header, and its expected message doesn't
  // repeat the token.
  const std::vector<Case> cases = {
      {"unknown scheme", {"ftp://127.0.0.1:21", "", ""}, {}, "Unknown protocol scheme: ftp"},
      {"unknown scheme from environment",
       {},
       {{"CONSUL_HTTP_ADDR", "grpc://x:1"}},
       "Unknown protocol scheme: grpc"},
      {"token file missing",
       {},
       {{"CONSUL_HTTP_TOKEN_FILE", missing}},
       "Error loading token file: " + missing + ": No such file or directory"},
      {"CA file missing",
       {},
       {{"CONSUL_CACERT", missing}},
       "Error loading CA File: " + missing + ": No such file or directory"},
      {"CA file not PEM",
       {},
       {{"CONSUL_CACERT", not_pem}},
       "Error loading CA File: Couldn't parse PEM in: " + not_pem},
      {"CA path with a file that holds no certificate",
       {},
       {{"CONSUL_CAPATH", dir_ + "/mixed"}},
       "Error loading file from CAPath: " + dir_ + "/mixed/notes.txt"},
      {"client certificate missing",
       {},
       {{"CONSUL_CLIENT_CERT", missing}, {"CONSUL_CLIENT_KEY", not_pem}},
       "Error loading client certificate: " + missing + ": No such file or directory"},
      {"token that would add a header",
       {"", "t0k\r\nX-Other: 1", ""},
       {},
       "the ACL token contains control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ClientSettings> got = ResolveSettings(c.config, MapEnv(c.env));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
  Result<ClientSettings> no_dir = ResolveSettings({}, MapEnv({{"CONSUL_CAPATH", missing}}));
  ASSERT_FALSE(no_dir.ok());
  // Only the start is compared, since the rest is the system's own error text. rfind with position
  // 0 can match only at the beginning, which makes it a prefix test.
  EXPECT_EQ(no_dir.error().message().rfind("Error loading CA Path: " + missing + ": ", 0), 0u);
}

}  // namespace
}  // namespace norvane::consul
