/*
 * Writes kubeconfigs into a temporary folder, loads them with LoadKubeconfig and checks the
 * resulting settings or error text. The fixture lays out the certificate, key and token files that
 * the configs refer to by relative path. Two tables vary the cluster and user parts of one fixed
 * document, a third supplies whole documents, and two single tests cover the choice of context and
 * an absent file. The rejection tables also check that no secret from the inputs shows up in an
 * error.
 */
#include "kube/kubeconfig.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace norvane::kube {
namespace {

namespace fs = std::filesystem;

// Secrets that appear in the kubeconfigs below and must never appear in an error.
constexpr const char* kSecrets[] = {"s3cr3t-token", "p4ssw0rd", "KEY-MATERIAL", "CERT-MATERIAL",
                                    "CA-MATERIAL"};

// base64 of "CA-MATERIAL", "CERT-MATERIAL", "KEY-MATERIAL"
constexpr const char* kCAData = "Q0EtTUFURVJJQUw=";
constexpr const char* kCertData = "Q0VSVC1NQVRFUklBTA==";
constexpr const char* kKeyData = "S0VZLU1BVEVSSUFM";

// gtest builds a new fixture for each test, so files written by one test are not seen by another.
// Cases within one table do share the folder.
class KubeconfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "pki");
    Write("pki/ca.crt", "CA-FILE");
    Write("pki/client.crt", "CERT-FILE");
    Write("pki/client.key", "KEY-FILE");
    // The blanks in front and the newline behind must be gone from the loaded token.
    Write("pki/token", "  s3cr3t-token-from-file\n");
    // Trimming removes the last newline but not the one in the middle, so this token must be
    // refused; sent as it is, its second line would become a header of its own.
    Write("pki/two-line-token", "s3cr3t-token\nInjected: header\n");
    // Opening a FIFO for reading normally blocks until a writer comes, so a loader that did not
    // look at the file type would hang here. The fatal assertion keeps the test body from running
    // if the FIFO could not be made.
    ASSERT_EQ(::mkfifo((dir_ / "pki/fifo").c_str(), 0600), 0);
  }
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // anything loads it. An existing file is truncated, which lets each case rewrite "config".
    std::ofstream(dir_ / name) << text;
  }

  // Writes a kubeconfig whose one context "ctx" joins cluster "c" (server plus `cluster`
  // lines) and user "u" (`user` lines), and loads it.
  Result<RestConfig> Load(const std::string& cluster, const std::string& user) {
    // `cluster` and `user` are pasted in as raw YAML and need four spaces of indent to land in the
    // right mapping, as well as a newline at the end. An empty `user` leaves "user:" null, which
    // loads as a user without credentials.
    Write("config",
          "apiVersion: v1\nkind: Config\ncurrent-context: ctx\n"
          "contexts:\n- name: ctx\n  context: {cluster: c, user: u}\n"
          "clusters:\n- name: c\n  cluster:\n    server: https://127.0.0.1:6443\n" +
              cluster + "users:\n- name: u\n  user:\n" + user);
    return LoadKubeconfig((dir_ / "config").string());
  }

  // Must stay above dir_: members are initialised in the order of declaration, and dir_ takes its
  // value from temp_.
  testing::TempDir temp_;
  const fs::path dir_ = temp_.Path();
};

TEST_F(KubeconfigTest, ReadsClusterAndUserForms) {
  struct Case {
    std::string name;
    std::string cluster;  // lines under cluster: (indented 4)
    std::string user;     // lines under user: (indented 4)
    RestConfig want;
  };
  // Ends in a newline, so a case can append further lines, as the one with both data and file
  // does.
  const std::string ca = std::string("    certificate-authority-data: ") + kCAData + "\n";
  const std::string cert = std::string("    client-certificate-data: ") + kCertData +
                           "\n    client-key-data: " + kKeyData + "\n";
  // Fields a case leaves out of `want` keep their defaults, so the loop also checks that nothing
  // else was set. The cases with a missing certificate or token file load without error, which
  // shows that the losing file is never opened. In the broken base64 case the "|" block keeps its
  // line breaks, so they reach the decoder and must be ignored there.
  const std::vector<Case> cases = {
      {"inline data",
       ca,
       cert,
       {.Server = "https://127.0.0.1:6443",
        .CAData = "CA-MATERIAL",
        .CertData = "CERT-MATERIAL",
        .KeyData = "KEY-MATERIAL"}},
      {"files relative to the kubeconfig's folder",
       "    certificate-authority: pki/ca.crt\n",
       "    client-certificate: pki/client.crt\n    client-key: ./pki/client.key\n",
       {.Server = "https://127.0.0.1:6443",
        .CAData = "CA-FILE",
        .CertData = "CERT-FILE",
        .KeyData = "KEY-FILE"}},
      {"data wins over a file, even a missing one",
       ca + "    certificate-authority: pki/missing.crt\n",
       "",
       {.Server = "https://127.0.0.1:6443", .CAData = "CA-MATERIAL"}},
      {"base64 broken over lines",
       "    certificate-authority-data: |\n      Q0EtTUFU\n      RVJJQUw=\n",
       "",
       {.Server = "https://127.0.0.1:6443", .CAData = "CA-MATERIAL"}},
      {"inline token",
       "",
       "    token: s3cr3t-token\n",
       {.Server = "https://127.0.0.1:6443", .BearerToken = "s3cr3t-token"}},
      {"token file, trimmed",
       "",
       "    tokenFile: pki/token\n",
       {.Server = "https://127.0.0.1:6443", .BearerToken = "s3cr3t-token-from-file"}},
      {"inline token wins over token file",
       "",
       "    token: s3cr3t-token\n    tokenFile: pki/missing\n",
       {.Server = "https://127.0.0.1:6443", .BearerToken = "s3cr3t-token"}},
      {"basic auth",
       "",
       "    username: admin\n    password: p4ssw0rd\n",
       {.Server = "https://127.0.0.1:6443", .Username = "admin", .Password = "p4ssw0rd"}},
      {"insecure and server name",
       "    insecure-skip-tls-verify: true\n    tls-server-name: kubernetes\n",
       "    {}\n",
       {.Server = "https://127.0.0.1:6443", .Insecure = true, .TLSServerName = "kubernetes"}},
      {"null values read as absent",
       "    certificate-authority-data:\n    tls-server-name: ~\n",
       "    token: null\n",
       {.Server = "https://127.0.0.1:6443"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Load(c.cluster, c.user);
    // Fatal, because the lines below dereference the result; a failure here also ends the loop, so
    // later cases do not run.
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Fields are compared one by one, so a failure names the setting that differs. Timeout is not
    // among them, as the kubeconfig does not set it.
    EXPECT_EQ(got->Server, c.want.Server);
    EXPECT_EQ(got->CAData, c.want.CAData);
    EXPECT_EQ(got->Insecure, c.want.Insecure);
    EXPECT_EQ(got->TLSServerName, c.want.TLSServerName);
    EXPECT_EQ(got->CertData, c.want.CertData);
    EXPECT_EQ(got->KeyData, c.want.KeyData);
    EXPECT_EQ(got->BearerToken, c.want.BearerToken);
    EXPECT_EQ(got->Username, c.want.Username);
    EXPECT_EQ(got->Password, c.want.Password);
  }
}

TEST_F(KubeconfigTest, RejectsBadUserAndClusterForms) {
  struct Case {
    std::string name;
    std::string cluster;
    std::string user;
    std::string want;  // the error after the file prefix
  };
  // The loader joins the config's folder and the relative path, so the error is expected to show
  // this full path.
  const std::string missing = (dir_ / "pki/missing.crt").string();
  // Where a case aims at a later check, the earlier ones must pass: the missing key file comes
  // with good certificate data, since the certificate is read first. The broken base64 and the
  // list given as a password contain strings from kSecrets, so an error that quoted its input
  // would be caught by the search below. The token case sets a password without a user name, which
  // is enough for the clash.
  const std::vector<Case> cases = {
      {"missing certificate file", "    certificate-authority: pki/missing.crt\n", "    {}\n",
       "open " + missing + ": No such file or directory"},
      {"missing client key file", "",
       "    client-certificate-data: " + std::string(kCertData) +
           "\n    client-key: pki/missing.crt\n",
       "open " + missing + ": No such file or directory"},
      // Neither waits for a writer nor reads without end.
      {"certificate file that is a device", "    certificate-authority: /dev/zero\n", "    {}\n",
       "read /dev/zero: is a character device, not a regular file"},
      {"token file that is a FIFO", "", "    tokenFile: pki/fifo\n",
       "read " + (dir_ / "pki/fifo").string() + ": is a FIFO, not a regular file"},
      {"broken base64", "    certificate-authority-data: CA-MATERIAL!\n", "    {}\n",
       "cluster \"c\": illegal base64 data in certificate-authority-data"},
      {"certificate without key", "",
       "    client-certificate-data: " + std::string(kCertData) + "\n",
       "user \"u\": a client certificate and a client key must be given together"},
      {"key without certificate", "", "    client-key-data: " + std::string(kKeyData) + "\n",
       "user \"u\": a client certificate and a client key must be given together"},
      {"token and basic auth", "", "    token: s3cr3t-token\n    password: p4ssw0rd\n",
       "user \"u\": more than one authentication method found (token and basic auth)"},
      {"token that would add a header", "", "    tokenFile: pki/two-line-token\n",
       "user \"u\": token contains characters not allowed in an HTTP header"},
      {"exec plugin", "", "    exec: {command: get-token}\n",
       "user \"u\": exec credential plugins are not supported"},
      {"insecure not a boolean", "    insecure-skip-tls-verify: maybe\n", "    {}\n",
       "cluster \"c\": insecure-skip-tls-verify must be true or false"},
      {"user field not a string", "", "    password: [p4ssw0rd]\n",
       "user \"u\": password must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Load(c.cluster, c.user);
    ASSERT_FALSE(got.ok());
    // The whole message is compared, prefix included, so text added around the cause fails too.
    EXPECT_EQ(got.error().message(),
              "error loading config file \"" + (dir_ / "config").string() + "\": " + c.want);
    for (const char* secret : kSecrets)
      EXPECT_EQ(got.error().message().find(secret), std::string::npos);
  }
}

TEST_F(KubeconfigTest, RejectsBadDocuments) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // a part of the error after the file prefix
  };
  // These three blocks are complete top-level keys, each ending in a newline, so the cases can
  // join them in different orders or leave one out.
  const std::string users = "users:\n- name: u\n  user: {token: s3cr3t-token}\n";
  const std::string clusters = "clusters:\n- name: c\n  cluster: {server: https://h:1}\n";
  const std::string contexts = "contexts:\n- name: ctx\n  context: {cluster: c, user: u}\n";
  // An empty file loads as a null node and thus gets the same answer as a list. Leaving out
  // "clusters" or "users" altogether reads as an entry that was not found. In the duplicate case
  // the extra "- name: c" follows directly on `clusters`, which makes it a second item of that
  // list.
  const std::vector<Case> cases = {
      {"malformed YAML", "current-context: ctx\nusers: [\n  token: s3cr3t-token",
       "yaml-cpp: error at line"},
      {"not a mapping", "- s3cr3t-token\n", "kubeconfig is not a YAML mapping"},
      {"empty file", "", "kubeconfig is not a YAML mapping"},
      {"no current context", contexts + clusters + users, "current-context is not set"},
      {"current context not listed", "current-context: other\n" + contexts + clusters + users,
       "context \"other\" not found"},
      {"context without cluster",
       "current-context: ctx\ncontexts:\n- name: ctx\n  context: {user: u}\n" + clusters + users,
       "cluster was not specified for context \"ctx\""},
      {"cluster not listed", "current-context: ctx\n" + contexts + users,
       "cluster \"c\" was not found for context \"ctx\""},
      {"user not listed", "current-context: ctx\n" + contexts + clusters,
       "user \"u\" was not found for context \"ctx\""},
      {"cluster without server",
       "current-context: ctx\n" + contexts + "clusters:\n- name: c\n  cluster: {}\n" + users,
       "no server found for cluster \"c\""},
      {"duplicate cluster names",
       "current-context: ctx\n" + contexts + clusters + "- name: c\n  cluster: {server: x}\n" +
           users,
       "duplicate name \"c\" in clusters"},
      {"clusters not a list", "current-context: ctx\n" + contexts + "clusters: {c: 1}\n" + users,
       "clusters must be a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("config", c.text);
    auto got = LoadKubeconfig((dir_ / "config").string());
    ASSERT_FALSE(got.ok());
    const std::string& message = got.error().message();
    EXPECT_TRUE(
        message.starts_with("error loading config file \"" + (dir_ / "config").string() + "\": "))
        << message;
    // A search rather than an exact match, because the YAML error goes on with a position and
    // wording that belong to yaml-cpp.
    EXPECT_NE(message.find(c.want), std::string::npos) << message;
    for (const char* secret : kSecrets) EXPECT_EQ(message.find(secret), std::string::npos);
  }
}

TEST_F(KubeconfigTest, PicksTheCurrentContextAndAllowsAnonymousUsers) {
  Write("config",
        "current-context: second\n"
        "contexts:\n"
        "- {name: first, context: {cluster: one, user: u}}\n"
        "- {name: second, context: {cluster: two}}\n"
        "clusters:\n"
        "- {name: one, cluster: {server: https://one:1}}\n"
        "- {name: two, cluster: {server: https://two:2}}\n"
        "users:\n- {name: u, user: {token: s3cr3t-token}}\n");
  auto got = LoadKubeconfig((dir_ / "config").string());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Server, "https://two:2");
  // The second context names no user, so the one listed user must not be taken in its place.
  EXPECT_EQ(got->BearerToken, "");
}

TEST_F(KubeconfigTest, MissingFileNamesThePath) {
  const std::string path = (dir_ / "absent.conf").string();
  auto got = LoadKubeconfig(path);
  ASSERT_FALSE(got.ok());
  // The text starts with "open", not with "error loading config file": a failed read is passed on
  // unwrapped, so the path appears once.
  EXPECT_EQ(got.error().message(), "open " + path + ": No such file or directory");
}

}  // namespace
}  // namespace norvane::kube
