#include "handler/auditlogs/parameters.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvane::auditlogs {
namespace {

constexpr char kCert[] = "-----BEGIN CERTIFICATE-----\nTUlJQg==\n-----END CERTIFICATE-----\n";

// A valid destination with the given keys replaced (a nullopt value removes the key).
kube::Secret secretWith(const std::map<std::string, std::optional<std::string>>& changes) {
  kube::Secret secret;
  secret.Data = {{"host", "siem.example.com"}, {"port", "443"}};
  for (const auto& [key, value] : changes) {
    if (value) {
      secret.Data[key] = *value;
    } else {
      secret.Data.erase(key);
    }
  }
  return secret;
}

struct Rejection {
  std::string name;
  std::map<std::string, std::optional<std::string>> changes;
  std::optional<Error> sentinel;  // nullopt: an "invalid port: " error
};

TEST(ParseFluentBitParametersTest, Rejections) {
  const std::vector<Rejection> cases = {
      {"no host and no port", {{"host", std::nullopt}, {"port", std::nullopt}}, errHostRequired},
      {"bad host and bad port", {{"host", "a b"}, {"port", "x"}}, errHostInvalidChars},
      {"empty host", {{"host", ""}}, errHostInvalidChars},
      {"host with trailing newline", {{"host", "siem.example.com\n"}}, errHostInvalidChars},
      {"host with port", {{"host", "siem.example.com:443"}}, errHostInvalidChars},
      {"host with path", {{"host", "siem.example.com/logs"}}, errHostInvalidChars},
      {"plain-text scheme", {{"host", "http://siem.example.com"}}, errHostInvalidChars},
      {"upper-case scheme", {{"host", "HTTPS://siem.example.com"}}, errHostInvalidChars},
      {"host with leading space", {{"host", " siem.example.com"}}, errHostInvalidChars},
      {"localhost", {{"host", "localhost"}}, errHostForbidden},
      {"loopback address", {{"host", "127.0.0.1"}}, errHostForbidden},
      {"any address", {{"host", "0.0.0.0"}}, errHostForbidden},
      {"localhost behind scheme", {{"host", "https://localhost"}}, errHostForbidden},
      {"ends with any address", {{"host", "10.0.0.0"}}, errHostForbidden},
      {"ends with localhost", {{"host", "mylocalhost"}}, errHostForbidden},
      {"no port", {{"port", std::nullopt}}, errPortRequired},
      {"port too large", {{"port", "65536"}}, errPortNotInRange},
      {"negative port", {{"port", "-1"}}, errPortNotInRange},
      {"empty port", {{"port", ""}}, std::nullopt},
      {"port with leading space", {{"port", " 443"}}, std::nullopt},
      {"port with trailing newline", {{"port", "443\n"}}, std::nullopt},
      {"port beyond 64 bits", {{"port", "9223372036854775808"}}, std::nullopt},
      {"port sign only", {{"port", "+"}}, std::nullopt},
      {"hexadecimal port", {{"port", "0x1bb"}}, std::nullopt},
      {"port with separator", {{"port", "1_000"}}, std::nullopt},
      {"user name with space", {{"username", "ad min"}}, errAuthParamsInvalidChars},
      {"user name with tab", {{"username", "ad\tmin"}}, errAuthParamsInvalidChars},
      {"user name with newline", {{"username", "admin\n"}}, errAuthParamsInvalidChars},
      {"user name with carriage return", {{"username", "ad\rmin"}}, errAuthParamsInvalidChars},
      {"user name with form feed", {{"username", "ad\fmin"}}, errAuthParamsInvalidChars},
      {"user name with leading dollar", {{"username", "$admin"}}, errAuthParamsInvalidChars},
      {"password with space", {{"password", "pass word"}}, errAuthParamsInvalidChars},
      {"password with tab", {{"password", "\tpassword"}}, errAuthParamsInvalidChars},
      {"password with newline", {{"password", "pass\nword"}}, errAuthParamsInvalidChars},
      {"password with leading dollar", {{"password", "$ecret"}}, errAuthParamsInvalidChars},
      {"bad user name before bad certificate",
       {{"username", "a b"}, {"ca.crt", "none"}},
       errAuthParamsInvalidChars},
      {"certificate without block", {{"ca.crt", "not a certificate"}}, errCannotParseCACert},
      {"certificate with broken block",
       {{"ca.crt", "-----BEGIN CERTIFICATE-----\n%%%\n-----END CERTIFICATE-----\n"}},
       errCannotParseCACert},
  };
  for (const Rejection& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FluentBitParameters> params = ParseFluentBitParameters(secretWith(c.changes));
    ASSERT_FALSE(params.ok());
    if (c.sentinel) {
      EXPECT_TRUE(params.error().Is(*c.sentinel));
      EXPECT_EQ(params.error().message(), c.sentinel->message());
    } else {
      EXPECT_TRUE(params.error().message().starts_with("invalid port: "))
          << params.error().message();
    }
  }
}

TEST(ParseFluentBitParametersTest, ErrorMessages) {
  const std::vector<std::pair<Error, std::string>> cases = {
      {errHostRequired, "host is required"},
      {errHostInvalidChars, "host may starts with https:// and can contain only domain or ip"},
      {errHostForbidden, "this host is forbidden"},
      {errPortNotInRange, "port should be between 0 and 65535"},
      {errAuthParamsInvalidChars, "auth parameters can't contain space characters or start with $"},
      {errCannotParseCACert, "cannot parse CA certificate"},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(error.message(), message);
  EXPECT_NE(errPortRequired.message(), errHostRequired.message());
}

TEST(ParseFluentBitParametersTest, InvalidPortMessageWrapsTheParserError) {
  Result<FluentBitParameters> params = ParseFluentBitParameters(secretWith({{"port", "44x"}}));
  ASSERT_FALSE(params.ok());
  ASSERT_NE(params.error().cause(), nullptr);
  EXPECT_EQ(params.error().message(), "invalid port: " + params.error().cause()->message());
}

struct Acceptance {
  std::string name;
  std::map<std::string, std::optional<std::string>> changes;
  FluentBitParameters want;
};

FluentBitParameters destination(std::string host, std::int64_t port) {
  FluentBitParameters params;
  params.Host = std::move(host);
  params.Port = port;
  return params;
}

FluentBitParameters withCredentials(FluentBitParameters params, std::string user,
                                    std::string password) {
  params.Username = std::move(user);
  params.Password = std::move(password);
  params.HasCredentials = !params.Username.empty() && !params.Password.empty();
  return params;
}

TEST(ParseFluentBitParametersTest, Acceptances) {
  const std::string commented_cert = "# destination CA\n" + std::string(kCert) + "# end\n";
  FluentBitParameters with_cert = destination("siem.example.com", 443);
  with_cert.CACert = commented_cert;
  with_cert.HasCACert = true;
  const std::vector<Acceptance> cases = {
      {"plain host", {}, destination("siem.example.com", 443)},
      {"host with scheme",
       {{"host", "https://siem.example.com"}},
       destination("https://siem.example.com", 443)},
      {"upper-case localhost", {{"host", "LOCALHOST"}}, destination("LOCALHOST", 443)},
      {"other loopback address", {{"host", "127.0.0.2"}}, destination("127.0.0.2", 443)},
      {"underscore and hyphen", {{"host", "a_b-c.d"}}, destination("a_b-c.d", 443)},
      {"port zero", {{"port", "0"}}, destination("siem.example.com", 0)},
      {"highest port", {{"port", "65535"}}, destination("siem.example.com", 65535)},
      {"port with plus", {{"port", "+443"}}, destination("siem.example.com", 443)},
      {"port with leading zero", {{"port", "0443"}}, destination("siem.example.com", 443)},
      {"credentials",
       {{"username", "admin"}, {"password", "s3cr$t"}},
       withCredentials(destination("siem.example.com", 443), "admin", "s3cr$t")},
      {"dollar at the very end",
       {{"username", "admin$"}, {"password", "pw$"}},
       withCredentials(destination("siem.example.com", 443), "admin$", "pw$")},
      {"vertical tab is no space",
       {{"username", "ad\vmin"}, {"password", "p\vw"}},
       withCredentials(destination("siem.example.com", 443), "ad\vmin", "p\vw")},
      {"non-ASCII space",
       {{"username", "ad\xc2\xa0min"}, {"password", "pw"}},
       withCredentials(destination("siem.example.com", 443), "ad\xc2\xa0min", "pw")},
      {"user name without password",
       {{"username", "admin"}},
       withCredentials(destination("siem.example.com", 443), "admin", "")},
      {"password without user name",
       {{"password", "pw"}, {"username", ""}},
       withCredentials(destination("siem.example.com", 443), "", "pw")},
      {"empty certificate", {{"ca.crt", ""}}, destination("siem.example.com", 443)},
      {"certificate between comments", {{"ca.crt", commented_cert}}, with_cert},
      {"other keys ignored", {{"extra", " $bad\n"}}, destination("siem.example.com", 443)},
  };
  for (const Acceptance& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FluentBitParameters> got = ParseFluentBitParameters(secretWith(c.changes));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Host, c.want.Host);
    EXPECT_EQ(got->Port, c.want.Port);
    EXPECT_EQ(got->Username, c.want.Username);
    EXPECT_EQ(got->Password, c.want.Password);
    EXPECT_EQ(got->CACert, c.want.CACert);
    EXPECT_EQ(got->HasCACert, c.want.HasCACert);
    EXPECT_EQ(got->HasCredentials, c.want.HasCredentials);
  }
}

}  // namespace
}  // namespace norvane::auditlogs
