/*
 * Feeds configs built from two freshly made self-signed certificates to CheckTLSMaterial and
 * compares the exact error text. Having two lets the table form a matching pair and a mismatched
 * one.
 */
#include "kube/internal/tls_material.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pki/test_pki.h"

namespace norvane::kube::internal {
namespace {

TEST(TlsMaterialTest, ChecksCertificatesAndKeys) {
  const testing::TestCertificate one = testing::MakeSelfSignedCA("one");
  const testing::TestCertificate two = testing::MakeSelfSignedCA("two");
  struct Case {
    std::string name;
    RestConfig config;
    std::string want;  // empty for success
  };
  // The first case takes the CA from `one` and the client pair from `two`: the check asks whether
  // certificate and key match, not whether the CA signed the certificate. In "client key not PEM"
  // the key is a valid PEM certificate, so it is the block type that gets it refused.
  const std::vector<Case> cases = {
      {"CA and matching client pair",
       {.CAData = one.cert_pem, .CertData = two.cert_pem, .KeyData = two.key_pem},
       ""},
      {"CA bundle with leading text", {.CAData = "# bundle\n" + one.cert_pem + two.cert_pem}, ""},
      {"nothing", {}, ""},
      {"insecure without CA", {.Insecure = true}, ""},
      {"CA and insecure",
       {.CAData = one.cert_pem, .Insecure = true},
       "specifying a root certificates file with the insecure flag is not allowed"},
      {"CA not PEM",
       {.CAData = "garbage"},
       "unable to load root certificates: no PEM certificate found"},
      {"client certificate not PEM",
       {.CertData = "garbage", .KeyData = one.key_pem},
       "unable to load client certificate: no PEM certificate found"},
      {"client key not PEM",
       {.CertData = one.cert_pem, .KeyData = one.cert_pem},
       "unable to load client key: no unencrypted PEM private key found"},
      {"pair that does not belong together",
       {.CertData = one.cert_pem, .KeyData = two.key_pem},
       "client certificate and client key do not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status status = CheckTLSMaterial(c.config);
    // Success is mapped to an empty string, so one comparison serves both outcomes.
    EXPECT_EQ(status.ok() ? "" : status.error().message(), c.want);
  }
}

}  // namespace
}  // namespace norvane::kube::internal
