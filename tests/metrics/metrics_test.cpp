// End-to-end tests of the metrics listener: the norvane binary against the real API server of
// NORVANE_TEST_KUBECONFIG, scraped over HTTP and read with the Prometheus client's own parser.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cluster/cluster_fixture.h"
#include "daemon/daemon.h"
#include "kube/rest_client.h"
#include "support/temp_dir.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The trailing newlines go first, because a log ends with one and the last line would otherwise
// come out empty: "a\nb\n" gives "b". Text without a newline is returned whole, and empty text
// stays empty.
std::string LastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

// The daemon's configuration with the metrics block on `metrics_port`.
std::string WriteConfig(const TempDir& dir, const std::string& kubeconfig, int metrics_port) {
  // The log path is the one that Log() and the port test read back. The server gets a free port of
  // its own, apart from metrics_port, since both listeners bind 127.0.0.1. The resync of 2 s and
  // the read interval of 1 s keep the waits of the tests short.
  return dir.Write("norvane.yaml",
                   "log:\n  file: " + dir.Path("norvane.log") +
                       "\nserver:\n  ip: 127.0.0.1\n  port: " + std::to_string(FreePort()) +
                       "\nkubernetes:\n  admin_config_path: " + kubeconfig +
                       "\nmanifest_repository: configMap\n"
                       "controller:\n  event_handler_resync_period: 2\n"
                       "  config_map_request_interval: 1\n"
                       "metrics:\n  enabled: true\n  ip: 127.0.0.1\n  port: " +
                       std::to_string(metrics_port) + "\n");
}

// Families by name as prometheus_client's parser reads `text`.
json Parse(const TempDir& dir, const std::string& text) {
  // Both file names are fixed, so repeated scrapes in a polling loop work on the same two files
  // and only the latest result counts.
  const std::string input = dir.Write("scrape.txt", text);
  const std::string output = dir.Path("parsed.json");
  // NORVANE_PARSE_METRICS has to be a string literal macro, because it is joined to its neighbours
  // at compile time. The shell that std::system starts does the redirection.
  const std::string command =
      "/usr/bin/python3 " NORVANE_PARSE_METRICS " " + input + " > " + output;
  // A failed parser run gives a null value, and unreadable output gives a discarded one instead of
  // an exception. Sample finds no family in either, so a polling caller simply tries again.
  if (std::system(command.c_str()) != 0) return json();
  return json::parse(ReadFile(output), nullptr, false);
}

// The value of the sample `name` with exactly `labels`, or -1 when there is none.
double Sample(const json& families, const std::string& family, const std::string& name,
              const std::map<std::string, std::string>& labels) {
  // The lookup below is on a const json, where operator[] with an absent key is undefined
  // behaviour, so this check has to come first.
  if (!families.contains(family)) return -1;
  for (const json& sample : families[family]["samples"]) {
    // A sample is an array of name, label object and value. The label maps must be equal, not just
    // overlap: asking for {handler: labels} does not find a sample that also carries a result
    // label.
    if (sample[0] == name && sample[1].get<std::map<std::string, std::string>>() == labels) {
      return sample[2].get<double>();
    }
  }
  // The counters and gauges read here are not negative, so -1 tells an absent sample from one at
  // zero and fails both the "at least" and the "equals 0" checks.
  return -1;
}

// Runs one daemon per test against the cluster of ClusterFixture. StartDaemon has to come before
// get, because it chooses the port that get connects to.
class MetricsEndToEndTest : public ClusterFixture {
 protected:
  // The daemon is stopped before the nodes are deleted, so it is not reconciling them while they
  // go. The base teardown runs last, after the deletes that need api_.
  void TearDown() override {
    // Null when the test never started a daemon or has already reset it.
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      daemon_->WaitExit(5s);
    }
    if (api_) {
      // The result is dropped on purpose: one failed delete must not keep the other nodes from
      // being removed.
      for (const std::string& name : created_) (void)api_->Delete("/api/v1/nodes/" + name);
    }
    ClusterFixture::TearDown();
  }

  // A failed ASSERT returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well.
  void CreateNode(const std::string& name, const json& labels) {
    json node = {
        {"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", name}, {"labels", labels}}}};
    auto created = api_->Post("/api/v1/nodes", node.dump());
    ASSERT_TRUE(created.ok()) << created.error().message();
    // Recorded only after the server accepted the node, so teardown never deletes a node this test
    // did not create.
    created_.push_back(name);
  }

  // Reads the node from the API server, not through the daemon. A failed request or an absent tier
  // label gives "", which a polling caller takes as not there yet.
  std::string Label(const std::string& node) {
    auto found = api_->Get("/api/v1/nodes/" + node);
    if (!found.ok()) return "";
    return json::parse(*found)["metadata"]["labels"].value("tier", "");
  }

  void StartDaemon() {
    metrics_port_ = FreePort();
    daemon_ = std::make_unique<Daemon>(std::vector<std::string>{
        NorvaneBinary(), "--config", WriteConfig(dir_, kubeconfig_, metrics_port_)});
  }

  // Each call uses a new client and connection. The result converts to false when no response
  // came, which is how the tests wait for the listener to come up.
  httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", metrics_port_);
    client.set_read_timeout(5, 0);
    return client.Get(path);
  }
  std::string Log() const { return ReadFile(dir_.Path("norvane.log")); }

  // Declared before daemon_ and therefore destroyed after it, so the directory with the
  // configuration and log outlives the process object.
  TempDir dir_;
  std::vector<std::string> created_;
  std::unique_ptr<Daemon> daemon_;
  int metrics_port_ = 0;
};

TEST_F(MetricsEndToEndTest, FamiliesParseAndPatchCountersMoveByThePatchesCaused) {
  // Without an API client the test returns early and checks nothing.
  if (!api_) return;
  // Three drifted nodes of a group and one that already has what the group wants.
  const std::vector<std::string> drifted = {"norvane-metrics-a-" + suffix_,
                                            "norvane-metrics-b-" + suffix_,
                                            "norvane-metrics-c-" + suffix_};
  const std::string settled = "norvane-metrics-d-" + suffix_;
  // Builds the group document by hand: each node is a key without a value, indented by four spaces
  // under nodes.
  std::string group = "pool:\n  labels:\n    tier: batch\n  nodes:\n";
  for (const std::string& node : drifted) {
    ASSERT_NO_FATAL_FAILURE(CreateNode(node, {{"tier", "drifted"}}));
    group += "    " + node + ":\n";
  }
  ASSERT_NO_FATAL_FAILURE(CreateNode(settled, {{"tier", "batch"}}));
  group += "    " + settled + ":\n";
  // Both documents are in place before the daemon starts, so its first reads already see them. The
  // empty taints document replaces whatever an earlier run left there.
  ASSERT_NO_FATAL_FAILURE(ReplaceDesiredState("norvane-labels", group));
  ASSERT_NO_FATAL_FAILURE(ReplaceDesiredState("norvane-taints", ""));

  StartDaemon();
  ASSERT_TRUE(Eventually(
      [&] {
        for (const std::string& node : drifted) {
          if (Label(node) != "batch") return false;
        }
        return true;
      },
      30s))
      << Log();
  // The counters move once the daemon has the responses, the taints handler's maybe after the
  // labels handler's; a resync (2 s) passes meanwhile.
  json families;
  // Waits for 3 label patches, 4 taint patches and 1 skipped node. families keeps the last parsed
  // scrape, so the checks that follow all look at the same snapshot.
  ASSERT_TRUE(Eventually(
      [&] {
        httplib::Result scraped = get("/metrics");
        if (!scraped || scraped->status != 200) return false;
        families = Parse(dir_, scraped->body);
        return Sample(families, "norvane_node_patches", "norvane_node_patches_total",
                      {{"handler", "labels"}, {"result", "ok"}}) >= drifted.size() &&
               Sample(families, "norvane_node_patches", "norvane_node_patches_total",
                      {{"handler", "taints"}, {"result", "ok"}}) >= drifted.size() + 1 &&
               Sample(families, "norvane_node_skipped", "norvane_node_skipped_total",
                      {{"handler", "labels"}}) >= 1;
      },
      20s))
      << families.dump() << "\n"
      << Log();

  // Exactly one patch per drifted node: the settled node and the echoes of the patches are
  // passes that find nothing to change.
  EXPECT_EQ(Sample(families, "norvane_node_patches", "norvane_node_patches_total",
                   {{"handler", "labels"}, {"result", "ok"}}),
            drifted.size());
  // A label patch has no precondition and cannot conflict; a taint patch counts one when the
  // cached taints it tested were out of date (its own earlier patch not yet seen).
  const std::vector<std::pair<std::string, std::string>> none = {
      {"labels", "conflict"}, {"labels", "error"}, {"taints", "error"}};
  // Expecting 0 also demands that these series are exported before anything has counted in them,
  // since an absent one would read as -1.
  for (const auto& [handler, result] : none) {
    EXPECT_EQ(Sample(families, "norvane_node_patches", "norvane_node_patches_total",
                     {{"handler", handler}, {"result", result}}),
              0)
        << handler << " " << result;
  }
  EXPECT_GE(Sample(families, "norvane_node_patches", "norvane_node_patches_total",
                   {{"handler", "taints"}, {"result", "ok"}}),
            drifted.size() + 1);
  // Desired state comes from two ConfigMaps, norvane-labels and norvane-taints; one read of each
  // already makes 2, and resyncs add more.
  EXPECT_GE(Sample(families, "norvane_desired_state_reads", "norvane_desired_state_reads_total",
                   {{"store", "configMap"}, {"result", "ok"}}),
            2);
  EXPECT_EQ(Sample(families, "norvane_leader", "norvane_leader", {}), 1);
  // Each label patch is a PATCH the server answered 200; lists and the watches are GETs.
  EXPECT_GE(Sample(families, "norvane_kube_requests", "norvane_kube_requests_total",
                   {{"verb", "PATCH"}, {"code", "200"}}),
            drifted.size());
  EXPECT_GE(Sample(families, "norvane_kube_requests", "norvane_kube_requests_total",
                   {{"verb", "GET"}, {"code", "200"}}),
            2);
  // One add for each of the four nodes created here; other nodes on the server can raise the
  // count, hence no exact match.
  EXPECT_GE(Sample(families, "norvane_workqueue_adds", "norvane_workqueue_adds_total",
                   {{"name", "node_created"}}),
            drifted.size() + 1);

  // Keys are family names, which lack the _total that counter samples carry: family
  // norvane_node_patches holds the sample norvane_node_patches_total.
  const std::map<std::string, std::string> types = {
      {"norvane_node_patches", "counter"},
      {"norvane_node_skipped", "counter"},
      {"norvane_desired_state_reads", "counter"},
      {"norvane_desired_state_last_read_timestamp_seconds", "gauge"},
      {"norvane_manifest_keeper_passes", "counter"},
      {"norvane_manifest_keeper_last_pass_duration_seconds", "gauge"},
      {"norvane_manifest_keeper_last_pass_end_timestamp_seconds", "gauge"},
      {"norvane_leader", "gauge"},
      {"norvane_workqueue_depth", "gauge"},
      {"norvane_workqueue_adds", "counter"},
      {"norvane_workqueue_retries", "counter"},
      {"norvane_workqueue_queue_duration_seconds", "histogram"},
      {"norvane_workqueue_work_duration_seconds", "histogram"},
      {"norvane_kube_requests", "counter"},
      {"norvane_kube_request_duration_seconds", "histogram"},
      {"norvane_kube_watch_restarts", "counter"},
      {"norvane_kube_relists", "counter"},
      {"norvane_audit_log_reconfigurations", "counter"},
      {"norvane_fluent_bit_restarts", "counter"},
      {"process_cpu_seconds", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_start_time_seconds", "gauge"},
  };
  for (const auto& [name, type] : types) {
    // Has to stop the test, because operator[] on this non-const json would insert a null entry
    // for an absent family.
    ASSERT_TRUE(families.contains(name)) << name << "\n" << families.dump();
    EXPECT_EQ(families[name]["type"], type) << name;
  }
  EXPECT_GT(Sample(families, "process_resident_memory_bytes", "process_resident_memory_bytes", {}),
            0);
  // The value must be Unix time in seconds: 1.7e9 s is about 54 years, far more than a start time
  // counted from boot could reach.
  EXPECT_GT(Sample(families, "process_start_time_seconds", "process_start_time_seconds", {}),
            1.7e9);
}

TEST_F(MetricsEndToEndTest, OnlyGetAndHeadOfMetricsAreServed) {
  if (!api_) return;
  StartDaemon();
  // Any HTTP response ends the wait, whatever its status; the status is checked separately below.
  ASSERT_TRUE(Eventually([&] { return static_cast<bool>(get("/metrics")); }, 20s)) << Log();
  httplib::Result metrics = get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The path must match exactly: neither a trailing slash nor a longer name with the same prefix
  // is served.
  for (const char* path : {"/", "/metrics/", "/healthz", "/metricsx"}) {
    httplib::Result other = get(path);
    ASSERT_TRUE(other) << path;
    EXPECT_EQ(other->status, 404) << path;
  }
  httplib::Client client("127.0.0.1", metrics_port_);
  // Whatever the method, a body is refused before it is read.
  const std::vector<std::pair<std::function<httplib::Result()>, int>> other_methods = {
      {[&] { return client.Post("/metrics", "x", "text/plain"); }, 413},
      {[&] { return client.Put("/metrics", "x", "text/plain"); }, 413},
      {[&] { return client.Post("/metrics"); }, 404},
      {[&] { return client.Delete("/metrics"); }, 404},
      {[&] { return client.Options("/metrics"); }, 404},
  };
  // The same path answers 413 with a body and 404 without one, so the size check comes before the
  // routing.
  for (const auto& [send, status] : other_methods) {
    httplib::Result other = send();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, status);
  }
  httplib::Result head = client.Head("/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

// A scraper that has sent half a request holds a connection of the listener; the stop does not
// wait for it.
TEST_F(MetricsEndToEndTest, StalledScrapeDoesNotHoldUpTheStop) {
  if (!api_) return;
  StartDaemon();
  ASSERT_TRUE(Eventually([&] { return static_cast<bool>(get("/metrics")); }, 20s)) << Log();
  // A plain socket is used because an HTTP client would send the whole request.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(metrics_port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The blank line that ends the headers is left out, so the listener keeps waiting for the rest.
  const std::string half = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));

  daemon_->Signal(SIGTERM);
  // Well under the listener's 5 s request deadline that would close the connection.
  EXPECT_EQ(daemon_->WaitExit(3s), 0) << Log();
  // Closed only after the daemon has exited; closing earlier would end the stalled connection and
  // the test would prove nothing.
  close(fd);
  // The process has already been waited for, so teardown finds no daemon to signal.
  daemon_.reset();
}

// Uses no cluster fixture, so it also runs without an API server.
TEST(MetricsStartupTest, PortInUseIsFatal) {
  // The socket stays open until the daemon has exited, which keeps the port taken for the whole
  // startup.
  const auto [fd, port] = ListenOnFreePort();
  ASSERT_GE(fd, 0);

  TempDir dir;
  // The listener comes before the Kubernetes client, which this kubeconfig would fail.
  Daemon daemon({NorvaneBinary(), "--config", WriteConfig(dir, dir.Path("absent.conf"), port)});
  EXPECT_EQ(daemon.WaitExit(20s), 1);
  close(fd);
  const std::string log = ReadFile(dir.Path("norvane.log"));
  // The fatal record must be the very last line, so nothing may be logged after it.
  const std::string fatal = LastLine(log);
  EXPECT_NE(fatal.find(R"("level":"fatal")"), std::string::npos) << log;
  EXPECT_NE(fatal.find(R"("error":"metrics listener failed: listen tcp 127.0.0.1:)" +
                       std::to_string(port) + ": bind: Address already in use\""),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace norvane::testing
