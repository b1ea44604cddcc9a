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
kube::Secret SecretWith(const std::map<std::string, std::optional<std::string>>& changes) {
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
      {"host of 254 characters", {{"host", std::string(250, 'a') + ".com"}}, errHostInvalidChars},
      {"host of a million characters", {{"host", std::string(1000000, 'a')}}, errHostInvalidChars},
      {"host with NUL", {{"host", std::string("siem\0.example.com", 17)}}, errHostInvalidChars},
      {"host with vertical tab", {{"host", "siem\v.example.com"}}, errHostInvalidChars},
      {"host with line separator", {{"host", "siem\xe2\x80\xa8.example.com"}}, errHostInvalidChars},
      {"IPv6 loopback", {{"host", "::1"}}, errHostInvalidChars},
      {"IPv6 loopback in brackets", {{"host", "https://[::1]"}}, errHostInvalidChars},
      {"IPv6 unspecified", {{"host", "::"}}, errHostInvalidChars},
      {"upper-case localhost", {{"host", "LOCALHOST"}}, errHostForbidden},
      {"mixed-case localhost behind scheme", {{"host", "https://LocalHost"}}, errHostForbidden},
      {"localhost with final dot", {{"host", "localhost."}}, errHostForbidden},
      {"loopback address with final dot", {{"host", "127.0.0.1."}}, errHostForbidden},
      {"other loopback address", {{"host", "127.0.0.2"}}, errHostForbidden},
      {"top of the loopback range", {{"host", "127.255.255.254"}}, errHostForbidden},
      {"short loopback address", {{"host", "127.1"}}, errHostForbidden},
      {"loopback as one number", {{"host", "2130706433"}}, errHostForbidden},
      {"loopback in hexadecimal", {{"host", "0x7f000001"}}, errHostForbidden},
      {"loopback in upper-case hexadecimal", {{"host", "0X7F000001"}}, errHostForbidden},
      {"loopback in octal", {{"host", "0177.0.0.1"}}, errHostForbidden},
      {"loopback behind scheme", {{"host", "https://127.1"}}, errHostForbidden},
      {"zero", {{"host", "0"}}, errHostForbidden},
      {"zero with final dot", {{"host", "0."}}, errHostForbidden},
      {"unspecified range", {{"host", "0.1.2.3"}}, errHostForbidden},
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
      {"user name with vertical tab", {{"username", "ad\vmin"}}, errAuthParamsInvalidChars},
      {"password with NUL",
       {{"password", std::string("pass\0word", 9)}},
       errAuthParamsInvalidChars},
      {"password with escape", {{"password", "pass\x1bword"}}, errAuthParamsInvalidChars},
      {"password with DEL", {{"password", "pass\x7fword"}}, errAuthParamsInvalidChars},
      {"password with C1 control", {{"password", "pass\xc2\x85word"}}, errAuthParamsInvalidChars},
      {"password with line separator",
       {{"password", "pass\xe2\x80\xa8word"}},
       errAuthParamsInvalidChars},
      {"password with paragraph separator",
       {{"password", "pass\xe2\x80\xa9word"}},
       errAuthParamsInvalidChars},
      {"password with stray continuation byte",
       {{"password", "pass\x80word"}},
       errAuthParamsInvalidChars},
      {"password in Latin-1", {{"password", "p\xe4ss"}}, errAuthParamsInvalidChars},
      {"password with truncated sequence",
       {{"password", "pass\xe2\x80"}},
       errAuthParamsInvalidChars},
      {"password with overlong slash",
       {{"password", "pass\xc0\xafword"}},
       errAuthParamsInvalidChars},
      {"password with surrogate",
       {{"password", "pass\xed\xa0\x80word"}},
       errAuthParamsInvalidChars},
      {"password beyond Unicode",
       {{"password", "pass\xf4\x90\x80\x80"}},
       errAuthParamsInvalidChars},
      {"password referring to the environment",
       {{"password", "ab${X}"}},
       errAuthParamsEnvReference},
      {"password with bare variable opener", {{"password", "ab${"}}, errAuthParamsEnvReference},
      {"user name referring to the environment",
       {{"username", "${HOME}"}},
       errAuthParamsInvalidChars},
      {"user name with inner variable", {{"username", "a${USER}"}}, errAuthParamsEnvReference},
      {"bad user name before bad certificate",
       {{"username", "a b"}, {"ca.crt", "none"}},
       errAuthParamsInvalidChars},
      {"certificate without block", {{"ca.crt", "not a certificate"}}, errCannotParseCACert},
      {"certificate with NUL",
       {{"ca.crt", std::string(kCert) + std::string(1, '\0')}},
       errCannotParseCACert},
      {"certificate with vertical tab",
       {{"ca.crt", "\v" + std::string(kCert)}},
       errCannotParseCACert},
      {"certificate with line separator",
       {{"ca.crt",
         "# a\xe2\x80\xa8"
         "b\n" +
             std::string(kCert)}},
       errCannotParseCACert},
      {"certificate with invalid UTF-8",
       {{"ca.crt", "# \xff\n" + std::string(kCert)}},
       errCannotParseCACert},
      {"certificate with broken block",
       {{"ca.crt", "-----BEGIN CERTIFICATE-----\n%%%\n-----END CERTIFICATE-----\n"}},
       errCannotParseCACert},
      // The template may write the CA text into Fluent Bit's configuration: only certificates
      // may be there.
      {"comment before the certificate",
       {{"ca.crt", "# destination CA\n" + std::string(kCert)}},
       errCannotParseCACert},
      {"settings after the certificate",
       {{"ca.crt", std::string(kCert) + "[OUTPUT]\n    Name stdout\n"}},
       errCannotParseCACert},
      {"text between certificates",
       {{"ca.crt", std::string(kCert) + "next:\n" + kCert}},
       errCannotParseCACert},
      {"text after the END line",
       {{"ca.crt", "-----BEGIN CERTIFICATE-----\nTUlJQg==\n-----END CERTIFICATE----- x\n"}},
       errCannotParseCACert},
      {"a key beside the certificate",
       {{"ca.crt", std::string(kCert) +
                       "-----BEGIN PRIVATE KEY-----\nTUlJQg==\n-----END PRIVATE KEY-----\n"}},
       errCannotParseCACert},
      {"another label",
       {{"ca.crt",
         "-----BEGIN TRUSTED CERTIFICATE-----\nTUlJQg==\n-----END TRUSTED CERTIFICATE-----\n"}},
       errCannotParseCACert},
      {"certificate with headers",
       {{"ca.crt", "-----BEGIN CERTIFICATE-----\nX: y\n\nTUlJQg==\n-----END CERTIFICATE-----\n"}},
       errCannotParseCACert},
      {"empty certificate block",
       {{"ca.crt", "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----\n"}},
       errCannotParseCACert},
  };
  for (const Rejection& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FluentBitParameters> params = ParseFluentBitParameters(SecretWith(c.changes));
    if (params.ok()) {
      ADD_FAILURE() << "accepted";
      continue;
    }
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
      {errAuthParamsEnvReference, "auth parameters can't contain ${: fluent bit would expand it"},
      {errCannotParseCACert, "cannot parse CA certificate"},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(error.message(), message);
  EXPECT_NE(errPortRequired.message(), errHostRequired.message());
}

TEST(ParseFluentBitParametersTest, InvalidPortMessageWrapsTheParserError) {
  Result<FluentBitParameters> params = ParseFluentBitParameters(SecretWith({{"port", "44x"}}));
  ASSERT_FALSE(params.ok());
  ASSERT_NE(params.error().cause(), nullptr);
  EXPECT_EQ(params.error().message(), "invalid port: " + params.error().cause()->message());
}

struct Acceptance {
  std::string name;
  std::map<std::string, std::optional<std::string>> changes;
  FluentBitParameters want;
};

FluentBitParameters Destination(std::string host, std::int64_t port) {
  FluentBitParameters params;
  params.Host = std::move(host);
  params.Port = port;
  return params;
}

FluentBitParameters WithCredentials(FluentBitParameters params, std::string user,
                                    std::string password) {
  params.Username = std::move(user);
  params.Password = std::move(password);
  params.HasCredentials = !params.Username.empty() && !params.Password.empty();
  return params;
}

TEST(ParseFluentBitParametersTest, Acceptances) {
  const std::string bundle = "\n" + std::string(kCert) + "\n \t\n" + kCert + "\n";
  FluentBitParameters with_bundle = Destination("siem.example.com", 443);
  with_bundle.CACert = bundle;
  with_bundle.HasCACert = true;
  const std::string crlf_cert =
      "-----BEGIN CERTIFICATE-----\r\n\tTUlJ Qg==\r\n-----END CERTIFICATE-----\r\n";
  FluentBitParameters with_crlf_cert = Destination("siem.example.com", 443);
  with_crlf_cert.CACert = crlf_cert;
  with_crlf_cert.HasCACert = true;
  const std::vector<Acceptance> cases = {
      {"plain host", {}, Destination("siem.example.com", 443)},
      {"host with scheme",
       {{"host", "https://siem.example.com"}},
       Destination("https://siem.example.com", 443)},
      {"host of 253 characters",
       {{"host", std::string(249, 'a') + ".com"}},
       Destination(std::string(249, 'a') + ".com", 443)},
      {"253 characters behind scheme",
       {{"host", "https://" + std::string(249, 'a') + ".com"}},
       Destination("https://" + std::string(249, 'a') + ".com", 443)},
      {"address just below loopback",
       {{"host", "126.255.255.255"}},
       Destination("126.255.255.255", 443)},
      {"address just above loopback", {{"host", "128.0.0.1"}}, Destination("128.0.0.1", 443)},
      {"number that is no local address", {{"host", "167772161"}}, Destination("167772161", 443)},
      {"name with final dot",
       {{"host", "siem.example.com."}},
       Destination("siem.example.com.", 443)},
      {"name that contains localhost",
       {{"host", "localhost.example.com"}},
       Destination("localhost.example.com", 443)},
      {"underscore and hyphen", {{"host", "a_b-c.d"}}, Destination("a_b-c.d", 443)},
      {"port zero", {{"port", "0"}}, Destination("siem.example.com", 0)},
      {"highest port", {{"port", "65535"}}, Destination("siem.example.com", 65535)},
      {"port with plus", {{"port", "+443"}}, Destination("siem.example.com", 443)},
      {"port with leading zero", {{"port", "0443"}}, Destination("siem.example.com", 443)},
      {"credentials",
       {{"username", "admin"}, {"password", "s3cr$t"}},
       WithCredentials(Destination("siem.example.com", 443), "admin", "s3cr$t")},
      {"dollar at the very end",
       {{"username", "admin$"}, {"password", "pw$"}},
       WithCredentials(Destination("siem.example.com", 443), "admin$", "pw$")},
      {"dollar and brace apart",
       {{"username", "a$b{c}"}, {"password", "p$}{"}},
       WithCredentials(Destination("siem.example.com", 443), "a$b{c}", "p$}{")},
      {"UTF-8 letters and symbols",
       {{"username", "m\xc3\xbcller"}, {"password", "\xe2\x82\xac\xf0\x9f\x94\x91"}},
       WithCredentials(Destination("siem.example.com", 443), "m\xc3\xbcller",
                       "\xe2\x82\xac\xf0\x9f\x94\x91")},
      {"non-ASCII space",
       {{"username", "ad\xc2\xa0min"}, {"password", "pw"}},
       WithCredentials(Destination("siem.example.com", 443), "ad\xc2\xa0min", "pw")},
      {"user name without password",
       {{"username", "admin"}},
       WithCredentials(Destination("siem.example.com", 443), "admin", "")},
      {"password without user name",
       {{"password", "pw"}, {"username", ""}},
       WithCredentials(Destination("siem.example.com", 443), "", "pw")},
      {"empty certificate", {{"ca.crt", ""}}, Destination("siem.example.com", 443)},
      {"certificates with blank lines around and between", {{"ca.crt", bundle}}, with_bundle},
      {"certificate with CRLF, a tab and a space", {{"ca.crt", crlf_cert}}, with_crlf_cert},
      {"other keys ignored", {{"extra", " $bad\n"}}, Destination("siem.example.com", 443)},
  };
  for (const Acceptance& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FluentBitParameters> got = ParseFluentBitParameters(SecretWith(c.changes));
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
