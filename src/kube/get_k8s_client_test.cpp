/*
 * Checks how the daemon's client is built and how long its requests may take, without a real
 * cluster. The first test feeds in kubeconfigs that fail at loading, fail at building or succeed,
 * and compares the returned error with the log file. The second puts a proxy between the client
 * and a test server, then freezes it to make a request hang.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kube/client.h"
#include "kube_server/kube_server.h"
#include "log/logger.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tcp_proxy/tcp_proxy.h"

namespace norvane::kube {
namespace {

namespace fs = std::filesystem;

TEST(GetK8sClientTest, LogsAndWrapsLoadAndBuildFailures) {
  const testing::TempDir temp;
  const fs::path dir = temp.Path();
  const std::string missing = (dir / "absent.conf").string();
  const std::string bad_ca = (dir / "bad-ca.conf").string();
  const std::string good = (dir / "good.conf").string();
  const std::string contexts =
      "current-context: c\ncontexts: [{name: c, context: {cluster: c, user: u}}]\n"
      "users: [{name: u, user: {token: s3cr3t-token}}]\n";
  // base64 of "no PEM here"
  std::ofstream(bad_ca) << contexts
                        << "clusters: [{name: c, cluster: {server: 'https://127.0.0.1:1', "
                           "certificate-authority-data: bm8gUEVNIGhlcmU=}}]\n";
  // Plain http needs no CA. The case expects success without a server being started at this
  // address, so building a client must not connect.
  std::ofstream(good) << contexts
                      << "clusters: [{name: c, cluster: {server: 'http://127.0.0.1:1'}}]\n";

  struct Case {
    std::string name;
    std::string path;
    std::string want_log;    // the message of the error line; empty for none
    std::string want_cause;  // empty for success
  };
  const std::vector<Case> cases = {
      {"missing kubeconfig", missing, "failed to load config from path",
       "open " + missing + ": No such file or directory"},
      {"CA that is not PEM", bad_ca, "failed to create cs from config",
       "unable to load root certificates: no PEM certificate found"},
      {"usable kubeconfig (nothing is contacted yet)", good, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A log file for each case, so the line count below covers that case alone.
    const fs::path log_file = dir / (c.name + ".log");
    auto logger = log::InitLogger({.File = log_file.string()});
    ASSERT_TRUE(logger.ok()) << logger.error().message();
    auto client = GetK8sClient(*logger, c.path, std::chrono::seconds(30), RealEnv());
    // Flushes the logger before the file is read back.
    logger->Sync();
    const auto lines = ::norvane::testing::ReadLogLines(log_file);
    if (c.want_cause.empty()) {
      ASSERT_TRUE(client.ok()) << client.error().message();
      EXPECT_NE(*client, nullptr);
      // Success must log nothing.
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_FALSE(client.ok());
    // The wrapped text is "<step>: <cause>", while the log line keeps the two apart as msg and
    // error.
    EXPECT_EQ(client.error().message(), c.want_log + ": " + c.want_cause);
    ASSERT_NE(client.error().cause(), nullptr);
    EXPECT_EQ(client.error().cause()->message(), c.want_cause);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "error");
    EXPECT_EQ(lines[0]["msg"], c.want_log);
    EXPECT_EQ(lines[0]["error"], c.want_cause);
  }
}

TEST(GetK8sClientTest, RequestsRunOutAfterTheConfiguredTimeout) {
  const testing::TempDir temp;
  norvane::testing::KubeServer server;
  norvane::testing::TcpProxy proxy("127.0.0.1", server.Port());
  const std::string kubeconfig = temp.Path("kubeconfig");
  std::ofstream(kubeconfig) << "current-context: c\n"
                               "contexts: [{name: c, context: {cluster: c, user: u}}]\n"
                               "users: [{name: u, user: {}}]\n"
                               "clusters: [{name: c, cluster: {server: 'http://127.0.0.1:"
                            << proxy.Port() << "'}}]\n";
  auto logger = log::InitLogger({.File = temp.Path("log")});
  ASSERT_TRUE(logger.ok()) << logger.error().message();
  auto client = GetK8sClient(*logger, kubeconfig, std::chrono::seconds(1), RealEnv());
  ASSERT_TRUE(client.ok()) << client.error().message();
  // Proves that the route through the proxy works, so the failure below is owed to the freeze.
  ASSERT_TRUE((*client)->Get("/api/v1/nodes").ok());

  proxy.Freeze();
  auto hung = (*client)->Get("/api/v1/nodes");
  ASSERT_FALSE(hung.ok());
  // The 1 is the timeout in seconds given to GetK8sClient; the match stops there and leaves the
  // rest of the wording open.
  EXPECT_NE(hung.error().message().find("timed out after 1"), std::string::npos)
      << hung.error().message();
}

}  // namespace
}  // namespace norvane::kube
