/*
 * Runs the watcher with a real handler and checks what it leaves behind: log lines, the written
 * files and the restarts recorded by the fake host. Most of the cases need a real cluster and come
 * with a fixture that creates uniquely named Secrets and stops the watcher before cleaning up. The
 * last case uses a local server instead, because it needs listings that keep failing. Changes
 * arrive asynchronously, so the tests poll for an expected effect, and sleep for a while where
 * they must show that nothing more happens.
 */
#include "watcher/secret_watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/stop_signal.h"
#include "cluster/cluster_fixture.h"
#include "daemon/daemon.h"
#include "handler/auditlogs/test_support.h"
#include "kube/rest_client.h"
#include "kube_server/kube_server.h"
#include "support/log_capture.h"

namespace norvane::watcher {
namespace {

using auditlogs::testing::FakeHost;
using auditlogs::testing::ModeOf;
using auditlogs::testing::ReadFile;
using norvane::testing::Eventually;
using namespace std::chrono_literals;

constexpr char kSecrets[] = "/api/v1/namespaces/kube-system/secrets";
constexpr char kCert[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBfTCCASOgAwIBAgIUaLge/Kh/YrL6JI/JoO2sMK2OpB0wCgYIKoZIzj0EAwIw\n"
    "fg==\n"
    "-----END CERTIFICATE-----\n";

// Lets watches and resyncs deliver whatever they would: long enough for two resync periods
// of one second.
void Settle() { std::this_thread::sleep_for(2500ms); }

// Runs the watcher in this process against the API server of NORVANE_TEST_KUBECONFIG, with
// the audit-log files in a temporary folder and the stub systemctl.
class SecretWatcherTest : public ::norvane::testing::ClusterFixture {
 protected:
  // These tests don't use the node-group ConfigMaps, so the base fixture neither saves nor
  // replaces them.
  SecretWatcherTest() : ClusterFixture(DesiredState::kUntouched) {}
  void SetUp() override {
    ClusterFixture::SetUp();
    // Being static, the counter goes on across the tests of the process: the first gets a name
    // ending in 1, the second in 2. With the process id, this keeps parallel runs on one cluster
    // apart.
    static int counter = 0;
    name_ = "norvane-audit-logs-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  }

  void TearDown() override {
    // The signal must close first, because destroying the watcher joins the informer thread, which
    // would otherwise never end. The base class comes last, so its deletions happen when no
    // informer is left to see them. After a skipped SetUp there is no watcher, and the reset does
    // nothing.
    stop_.Close();
    watcher_.reset();  // waits for the informer to end
    ClusterFixture::TearDown();
  }

  // Uses stringData so that the values can be given as plain text; the API server stores them
  // base64-encoded under data.
  void CreateSecret(const std::string& ns, const std::map<std::string, std::string>& data) {
    Create("/api/v1/namespaces/" + ns + "/secrets",
           {{"apiVersion", "v1"},
            {"kind", "Secret"},
            {"metadata", {{"name", name_}, {"namespace", ns}}},
            {"stringData", data}});
  }

  void PatchSecret(const std::map<std::string, std::string>& data) {
    // A merge patch changes the named keys alone, so after a patch of the host the port, the
    // credentials and the certificate are still there.
    nlohmann::json patch = {{"stringData", data}};
    Result<std::string> patched =
        api_->Patch(std::string(kSecrets) + "/" + name_, kube::PatchType::kMerge, patch.dump());
    ASSERT_TRUE(patched.ok()) << patched.error().message();
  }

  void Start(bool enabled) {
    // The short resync period lets a test see within seconds whether resyncs cause work they
    // shouldn't.
    const Options options = {
        .resync_period = 1s, .audit_logs_enabled = enabled, .audit_logs = host_.Options(name_)};
    Result<std::shared_ptr<SecretWatcher>> made =
        NewSecretWatcher(*host_.logger, api_, options, RealEnv());
    ASSERT_TRUE(made.ok()) << made.error().message();
    watcher_ = *made;
    watcher_->Run(stop_);
  }

  std::string name_;
  FakeHost host_;
  // Declared before the watcher and therefore destroyed after it, as the informer thread refers to
  // it.
  StopSignal stop_;
  std::shared_ptr<SecretWatcher> watcher_;
};

// Follows one Secret through start, resync, a valid change, an invalid change and deletion. The
// restart count is the main measure: 2 after the start, 3 after the valid change, and 3 from then
// on.
TEST_F(SecretWatcherTest, ReconfiguresAtStartAndOnEveryChangeOnly) {
  CreateSecret("kube-system", {{"host", "siem.example.com"},
                               {"port", "443"},
                               {"username", "writer"},
                               {"password", "secret"},
                               {"ca.crt", kCert}});
  // The same name in another namespace is none of the watcher's business.
  CreateSecret("default", {{"host", "other-namespace.example.com"}, {"port", "443"}});

  Start(true);

  EXPECT_EQ(host_.CountLines("registered audit logs secrets handler"), 1u);
  EXPECT_EQ(host_.CountLines("norvane secret watcher synced and ready"), 1u);
  // Once from the start-up listing and once from the informer's first list.
  ASSERT_TRUE(Eventually([&] { return host_.RestartCount() == 2; }, 20s)) << host_.LogText();
  EXPECT_EQ(host_.CountLines("secret with audit logs has been created"), 2u);
  EXPECT_EQ(host_.CountLines("fluent bit has been reconfigured successfully"), 2u);
  EXPECT_EQ(ReadFile(host_.ca_path), kCert);
  EXPECT_EQ(ModeOf(host_.config_path), 0600);
  EXPECT_NE(ReadFile(host_.config_path).find("Host siem.example.com\n"), std::string::npos);

  Settle();  // resyncs change nothing
  EXPECT_EQ(host_.RestartCount(), 2u);
  EXPECT_EQ(host_.CountLines("secret with audit logs has been updated"), 0u);

  // Exactly one more restart must follow. The wait after it gives a repeated delivery time to show
  // up before the count is checked again.
  PatchSecret({{"host", "changed.example.com"}});
  ASSERT_TRUE(Eventually([&] { return host_.RestartCount() == 3; }, 20s)) << host_.LogText();
  Settle();
  EXPECT_EQ(host_.RestartCount(), 3u);
  EXPECT_EQ(host_.CountLines("secret with audit logs has been updated"), 1u);
  EXPECT_NE(ReadFile(host_.config_path).find("Host changed.example.com\n"), std::string::npos);

  // The handler refuses this host, so the change must be logged as a failure while the
  // configuration from the previous change stays in force.
  PatchSecret({{"host", "localhost"}});
  ASSERT_TRUE(
      Eventually([&] { return host_.CountLines("failed to parse secret parameters") == 1; }, 20s))
      << host_.LogText();
  EXPECT_EQ(host_.RestartCount(), 3u);
  EXPECT_NE(ReadFile(host_.config_path).find("Host changed.example.com\n"), std::string::npos);

  // Taken before the deletion, so that the comparison below catches any new log line, whatever it
  // says.
  const std::size_t lines = host_.LogMessages().size();
  ASSERT_TRUE(api_->Delete(std::string(kSecrets) + "/" + name_).ok());
  Settle();
  EXPECT_EQ(host_.LogMessages().size(), lines) << host_.LogText();
  EXPECT_EQ(host_.RestartCount(), 3u);
  EXPECT_TRUE(std::filesystem::exists(host_.ca_path));
  EXPECT_NE(ReadFile(host_.config_path).find("Host changed.example.com\n"), std::string::npos);
  EXPECT_EQ(host_.LogText().find("other-namespace"), std::string::npos);
}

TEST_F(SecretWatcherTest, InvalidSecretAtStartWritesNothing) {
  CreateSecret("kube-system", {{"host", "localhost"}, {"port", "443"}, {"ca.crt", kCert}});

  Start(true);

  // The failure is expected twice, once from the start-up listing and once from the informer's
  // first list. The count must still be 2 after the wait, which shows that resyncs don't try the
  // unchanged Secret again.
  ASSERT_TRUE(
      Eventually([&] { return host_.CountLines("failed to parse secret parameters") == 2; }, 20s))
      << host_.LogText();
  Settle();
  EXPECT_EQ(host_.CountLines("failed to parse secret parameters"), 2u);
  EXPECT_EQ(host_.ErrorOf("failed to parse secret parameters"), "this host is forbidden");
  EXPECT_FALSE(std::filesystem::exists(host_.ca_path));
  EXPECT_FALSE(std::filesystem::exists(host_.config_path));
  EXPECT_EQ(host_.Restarts(), "");
}

TEST_F(SecretWatcherTest, DisabledWatcherOnlySaysSo) {
  CreateSecret("kube-system", {{"host", "siem.example.com"}, {"port", "443"}});

  Start(false);
  Settle();

  // Comparing the whole log also proves that no handler was registered and that no ready line was
  // written, though a valid Secret exists.
  EXPECT_EQ(host_.LogMessages(), std::vector<std::string>{"info no secrets handlers registered"});
  EXPECT_EQ(host_.Restarts(), "");
}

// Without the right to list Secrets (a local test server answering 403): the start-up
// listing's error is logged, no ready line is written, and Run waits for the stop signal,
// then reports the sync failure on standard error.
TEST(SecretWatcherFaultTest, UnlistableSecretsKeepRunWaitingUntilStop) {
  norvane::testing::KubeServer server;
  // The number is simply far more than the informer can use up during the test, so no listing ever
  // succeeds.
  server.FailNextLists(1'000'000, 403);
  kube::RestConfig config;
  config.Server = server.Url();
  Result<std::shared_ptr<kube::RestClient>> client = kube::RestClient::New(config, RealEnv());
  ASSERT_TRUE(client.ok()) << client.error().message();
  FakeHost host;
  StopSignal stop;  // outlives the watcher, whose informer uses it
  Result<std::shared_ptr<SecretWatcher>> watcher = NewSecretWatcher(
      *host.logger, *client,
      {.resync_period = 120s, .audit_logs_enabled = true, .audit_logs = host.Options("audit-logs")},
      RealEnv());
  ASSERT_TRUE(watcher.ok());

  // Run blocks the main thread, so another one has to close the signal. It waits for the logged
  // listing error and then 300 ms more, time for Run to reach its wait for the sync. If the error
  // never appears, the signal still closes after the 20 seconds, and the test fails instead of
  // hanging.
  std::thread closer([&] {
    Eventually(
        [&] { return host.CountLines("failed to trigger handlers with existing secrets") == 1; },
        20s);
    std::this_thread::sleep_for(300ms);
    stop.Close();
  });
  // Capturing begins just before Run and ends right after it, since the sync failure goes to
  // standard error and not to the host's log.
  norvane::testing::CapturedFd stderr_capture(STDERR_FILENO, host.dir.Path("stderr"));
  (*watcher)->Run(stop);
  const std::string reported = stderr_capture.Release();
  closer.join();

  EXPECT_TRUE(stop.Closed());  // Run returned only after the stop signal
  EXPECT_NE(reported.find("] failed to sync informer cache\n"), std::string::npos) << reported;
  EXPECT_EQ(host.CountLines("failed to trigger handlers with existing secrets"), 1u);
  // The fallback text stands for a line without an error field, so this demands that the cause was
  // logged along with the message.
  EXPECT_NE(host.ErrorOf("failed to trigger handlers with existing secrets"), "<no error field>");
  EXPECT_EQ(host.CountLines("norvane secret watcher synced and ready"), 0u);
  EXPECT_EQ(host.Restarts(), "");
}

}  // namespace
}  // namespace norvane::watcher
