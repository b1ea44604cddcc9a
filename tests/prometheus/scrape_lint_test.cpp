// A scrape of the running daemon passes `promtool check metrics`: the lint Prometheus applies
// to exposition text (names, units, help, counter suffixes, histogram layout).

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "cluster/cluster_fixture.h"
#include "daemon/daemon.h"
#include "support/temp_dir.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;

class ScrapeLintTest : public ClusterFixture {};

TEST_F(ScrapeLintTest, ScrapePassesPromtoolCheckMetrics) {
  if (!api_) return;
  if (std::string(NORVANE_PROMTOOL).empty()) GTEST_SKIP() << "promtool not found";
  TempDir dir;
  const int metrics_port = FreePort();
  const std::string config = dir.Write(
      "norvane.yaml", "log:\n  file: " + dir.Path("norvane.log") +
                          "\nserver:\n  ip: 127.0.0.1\n  port: " + std::to_string(FreePort()) +
                          "\nkubernetes:\n  admin_config_path: " + kubeconfig_ +
                          "\nmanifest_repository: configMap\n"
                          "controller:\n  event_handler_resync_period: 2\n"
                          "metrics:\n  enabled: true\n  ip: 127.0.0.1\n  port: " +
                          std::to_string(metrics_port) + "\n");
  Daemon daemon({NorvaneBinary(), "--config", config});
  httplib::Client client("127.0.0.1", metrics_port);
  std::string scrape;
  // Once a pass has patched or skipped a node, every family has children to show.
  ASSERT_TRUE(Eventually(
      [&] {
        auto answer = client.Get("/metrics");
        if (!answer || answer->status != 200) return false;
        scrape = answer->body;
        return scrape.find("norvane_desired_state_reads_total{") != std::string::npos;
      },
      30s))
      << scrape;
  daemon.Signal(SIGTERM);
  daemon.WaitExit(5s);

  const std::string input = dir.Write("scrape.txt", scrape);
  const std::string command = std::string(NORVANE_PROMTOOL) + " check metrics < " + input + " 2>&1";
  FILE* lint = popen(command.c_str(), "r");
  ASSERT_NE(lint, nullptr);
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, lint)) > 0;) output.append(buffer, n);
  EXPECT_EQ(pclose(lint), 0) << output;
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace norvane::testing
