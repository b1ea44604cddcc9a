// End-to-end tests of the metrics listener: the norvane binary against the real API server of
// NORVANE_TEST_KUBECONFIG, scraped over HTTP and read with the Prometheus client's own parser.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cluster/cluster_fixture.h"
#include "daemon/daemon.h"
#include "kube/rest_client.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string LastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

// The daemon's configuration with the metrics block on `metrics_port`.
std::string WriteConfig(const TempDir& dir, const std::string& kubeconfig, int metrics_port) {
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
  const std::string input = dir.Write("scrape.txt", text);
  const std::string output = dir.Path("parsed.json");
  const std::string command =
      "/usr/bin/python3 " NORVANE_PARSE_METRICS " " + input + " > " + output;
  if (std::system(command.c_str()) != 0) return json();
  return json::parse(ReadFile(output), nullptr, false);
}

// The value of the sample `name` with exactly `labels`, or -1 when there is none.
double Sample(const json& families, const std::string& family, const std::string& name,
              const std::map<std::string, std::string>& labels) {
  if (!families.contains(family)) return -1;
  for (const json& sample : families[family]["samples"]) {
    if (sample[0] == name && sample[1].get<std::map<std::string, std::string>>() == labels) {
      return sample[2].get<double>();
    }
  }
  return -1;
}

class MetricsEndToEndTest : public ClusterFixture {
 protected:
  void TearDown() override {
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      daemon_->WaitExit(5s);
    }
    if (api_) {
      for (const std::string& name : created_) (void)api_->Delete("/api/v1/nodes/" + name);
    }
    ClusterFixture::TearDown();
  }

  void createNode(const std::string& name, const json& labels) {
    json node = {
        {"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", name}, {"labels", labels}}}};
    auto created = api_->Post("/api/v1/nodes", node.dump());
    ASSERT_TRUE(created.ok()) << created.error().message();
    created_.push_back(name);
  }

  std::string label(const std::string& node) {
    auto found = api_->Get("/api/v1/nodes/" + node);
    if (!found.ok()) return "";
    return json::parse(*found)["metadata"]["labels"].value("tier", "");
  }

  void startDaemon() {
    metrics_port_ = FreePort();
    daemon_ = std::make_unique<Daemon>(std::vector<std::string>{
        NorvaneBinary(), "--config", WriteConfig(dir_, kubeconfig_, metrics_port_)});
  }

  httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", metrics_port_);
    client.set_read_timeout(5, 0);
    return client.Get(path);
  }
  std::string log() const { return ReadFile(dir_.Path("norvane.log")); }

  TempDir dir_;
  std::vector<std::string> created_;
  std::unique_ptr<Daemon> daemon_;
  int metrics_port_ = 0;
};

TEST_F(MetricsEndToEndTest, FamiliesParseAndPatchCountersMoveByThePatchesCaused) {
  if (!api_) return;
  // Three drifted nodes of a group and one that already has what the group wants.
  const std::vector<std::string> drifted = {"norvane-metrics-a-" + suffix_,
                                            "norvane-metrics-b-" + suffix_,
                                            "norvane-metrics-c-" + suffix_};
  const std::string settled = "norvane-metrics-d-" + suffix_;
  std::string group = "pool:\n  labels:\n    tier: batch\n  nodes:\n";
  for (const std::string& node : drifted) {
    ASSERT_NO_FATAL_FAILURE(createNode(node, {{"tier", "drifted"}}));
    group += "    " + node + ":\n";
  }
  ASSERT_NO_FATAL_FAILURE(createNode(settled, {{"tier", "batch"}}));
  group += "    " + settled + ":\n";
  ASSERT_NO_FATAL_FAILURE(ReplaceDesiredState("norvane-labels", group));
  ASSERT_NO_FATAL_FAILURE(ReplaceDesiredState("norvane-taints", ""));

  startDaemon();
  ASSERT_TRUE(Eventually(
      [&] {
        for (const std::string& node : drifted) {
          if (label(node) != "batch") return false;
        }
        return true;
      },
      30s))
      << log();
  // The counters move once the daemon has the responses, the taints handler's maybe after the
  // labels handler's; a resync (2 s) passes meanwhile.
  json families;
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
      << log();

  // Exactly one patch per drifted node: the settled node and the echoes of the patches are
  // passes that find nothing to change.
  EXPECT_EQ(Sample(families, "norvane_node_patches", "norvane_node_patches_total",
                   {{"handler", "labels"}, {"result", "ok"}}),
            drifted.size());
  // A label patch has no precondition and cannot conflict; a taint patch counts one when the
  // cached taints it tested were out of date (its own earlier patch not yet seen).
  const std::vector<std::pair<std::string, std::string>> none = {
      {"labels", "conflict"}, {"labels", "error"}, {"taints", "error"}};
  for (const auto& [handler, result] : none) {
    EXPECT_EQ(Sample(families, "norvane_node_patches", "norvane_node_patches_total",
                     {{"handler", handler}, {"result", result}}),
              0)
        << handler << " " << result;
  }
  EXPECT_GE(Sample(families, "norvane_node_patches", "norvane_node_patches_total",
                   {{"handler", "taints"}, {"result", "ok"}}),
            drifted.size() + 1);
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
  EXPECT_GE(Sample(families, "norvane_workqueue_adds", "norvane_workqueue_adds_total",
                   {{"name", "node_created"}}),
            drifted.size() + 1);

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
    ASSERT_TRUE(families.contains(name)) << name << "\n" << families.dump();
    EXPECT_EQ(families[name]["type"], type) << name;
  }
  EXPECT_GT(Sample(families, "process_resident_memory_bytes", "process_resident_memory_bytes", {}),
            0);
  EXPECT_GT(Sample(families, "process_start_time_seconds", "process_start_time_seconds", {}),
            1.7e9);
}

TEST_F(MetricsEndToEndTest, OnlyGetAndHeadOfMetricsAreServed) {
  if (!api_) return;
  startDaemon();
  ASSERT_TRUE(Eventually([&] { return static_cast<bool>(get("/metrics")); }, 20s)) << log();
  httplib::Result metrics = get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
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
  startDaemon();
  ASSERT_TRUE(Eventually([&] { return static_cast<bool>(get("/metrics")); }, 20s)) << log();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(metrics_port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string half = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));

  daemon_->Signal(SIGTERM);
  // Well under the listener's 5 s request deadline that would close the connection.
  EXPECT_EQ(daemon_->WaitExit(3s), 0) << log();
  close(fd);
  daemon_.reset();
}

// What the kernel says of the daemon: resident memory and open descriptors.
std::int64_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word) {
    if (word == "VmRSS:") {
      std::int64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return -1;
}
int OpenDescriptors(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
  return error ? -1 : static_cast<int>(std::distance(fds, std::filesystem::directory_iterator()));
}

// The responses of `text` in order: status and body (HEAD answers have none).
struct Answer {
  int status = 0;
  std::size_t length = 0;
  std::string body;
};
std::vector<Answer> Answers(std::string text, const std::vector<bool>& head_only) {
  std::vector<Answer> answers;
  for (const bool bodiless : head_only) {
    const auto end = text.find("\r\n\r\n");
    if (!text.starts_with("HTTP/1.1 ") || end == std::string::npos) break;
    Answer answer{.status = std::atoi(text.c_str() + 9), .length = 0, .body = ""};
    const auto at = text.find("Content-Length: ");
    if (at < end) answer.length = std::strtoull(text.c_str() + at + 16, nullptr, 10);
    const std::size_t body = bodiless ? 0 : std::min(answer.length, text.size() - end - 4);
    answer.body = text.substr(end + 4, body);
    answers.push_back(answer);
    text.erase(0, end + 4 + body);
  }
  if (!text.empty()) answers.push_back({.status = -1, .length = 0, .body = text});
  return answers;
}

// Sends a request head, reads the refusal, then goes on sending up to `total` bytes: the
// connection must end long before, and the refusal must have come first.
std::string SendRefused(int port, const std::string& head, std::size_t total) {
  TcpClient client(port);
  if (!client.connected()) return "no connection";
  client.Send(head);
  const TcpClient::Received refusal = client.ReadAtLeast(12, 2s);
  const std::string chunk(1 << 20, 'x');
  std::size_t sent = head.size();
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (sent < total && std::chrono::steady_clock::now() < end) {
    const std::size_t n = client.Send(chunk, 1s);
    sent += n;
    if (n < chunk.size()) break;
  }
  return refusal.text.substr(0, 12) + (client.Ended(3s) ? " closed" : " open") +
         (sent < total ? " early, after " : " after all ") + std::to_string(sent >> 20) + " MiB";
}

// Each way of abusing the endpoint, run against one daemon while a scraper asks for /metrics
// five times a second: every abuse is refused, closed or answered within its bound, and no
// scrape waits a second.
TEST_F(MetricsEndToEndTest, AbuseIsBoundedWhileScrapesAreAnswered) {
  if (!api_) return;
  // 2 000 connections of this process at once.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_GE(files.rlim_cur, 2100u) << "this test needs 2 100 descriptors";

  startDaemon();
  ASSERT_TRUE(Eventually([&] { return static_cast<bool>(get("/metrics")); }, 20s)) << log();
  const pid_t pid = daemon_->pid();
  const std::int64_t resident_before = ResidentBytes(pid);
  const int descriptors_before = OpenDescriptors(pid);

  std::atomic<bool> done{false};
  std::atomic<std::int64_t> resident_peak{resident_before};
  std::atomic<int> descriptors_peak{descriptors_before};
  std::mutex mutex;
  std::vector<std::string> slow_scrapes;  // guarded by mutex
  int scrapes = 0;
  auto slowest = std::chrono::steady_clock::duration::zero();
  std::thread scraper([&] {
    while (!done) {
      const auto start = std::chrono::steady_clock::now();
      TcpClient client(metrics_port_);
      client.Send("GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", 1s);
      const TcpClient::Received received = client.ReadUntilClosed(1s);
      const auto took = std::chrono::steady_clock::now() - start;
      ++scrapes;
      slowest = std::max(slowest, took);
      if (!received.closed || !received.text.starts_with("HTTP/1.1 200 OK") || took >= 1s) {
        std::lock_guard lock(mutex);
        slow_scrapes.push_back(std::to_string(took / 1ms) + " ms: " + received.text.substr(0, 40));
      }
      resident_peak = std::max(resident_peak.load(), ResidentBytes(pid));
      descriptors_peak = std::max(descriptors_peak.load(), OpenDescriptors(pid));
      std::this_thread::sleep_for(200ms);
    }
  });

  const int port = metrics_port_;
  // Each case returns what it saw; the bound is what `want` says.
  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"1 GB body",
       [&] {
         return SendRefused(
             port, "POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 1073741824\r\n\r\n",
             std::size_t{1} << 30);
       },
       "HTTP/1.1 413 closed early"},
      {"1 MB header",
       [&] {
         return SendRefused(port, "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(16384, 'h'),
                            std::size_t{1} << 20);
       },
       "HTTP/1.1 431 closed"},
      {"50 slow connections",
       [&] {
         // Each sends a header byte every half second; all are closed within the request
         // deadline (5 s) and a margin.
         std::vector<std::unique_ptr<TcpClient>> slow;
         for (int i = 0; i < 50; ++i) {
           slow.push_back(std::make_unique<TcpClient>(port));
           slow.back()->Send("GET /metrics HTTP/1.1\r\nX-Slow: ");
         }
         const auto end = std::chrono::steady_clock::now() + 8s;
         std::size_t open = slow.size();
         while (open > 0 && std::chrono::steady_clock::now() < end) {
           open = 0;
           for (const auto& client : slow) {
             if (client->Ended(0ms)) continue;
             ++open;
             client->Send("s", 10ms);
           }
           std::this_thread::sleep_for(500ms);
         }
         return std::to_string(open) + " open";
       },
       "0 open"},
      {"2 000 idle connections",
       [&] {
         std::vector<std::unique_ptr<TcpClient>> idle;
         for (int i = 0; i < 2000; ++i) idle.push_back(std::make_unique<TcpClient>(port));
         const auto end = std::chrono::steady_clock::now() + 8s;
         std::size_t open = idle.size();
         while (open > 0 && std::chrono::steady_clock::now() < end) {
           open = std::count_if(idle.begin(), idle.end(),
                                [](const auto& client) { return !client->Ended(0ms); });
           std::this_thread::sleep_for(200ms);
         }
         return std::to_string(open) + " open";
       },
       "0 open"},
      {"pipelined requests",
       [&] {
         TcpClient client(port);
         client.Send(
             "GET /metrics HTTP/1.1\r\n\r\nHEAD /metrics HTTP/1.1\r\n\r\n"
             "GET /other HTTP/1.1\r\nConnection: close\r\n\r\n");
         std::string seen;
         for (const Answer& a : Answers(client.ReadUntilClosed().text, {false, true, false})) {
           seen += std::to_string(a.status) + (a.body.empty()              ? " no body, "
                                               : a.body.size() == a.length ? " body, "
                                                                           : " cut body, ");
         }
         return seen;
       },
       "200 body, 200 no body, 404 body, "},
      {"HEAD",
       [&] {
         TcpClient client(port);
         client.Send("HEAD /metrics HTTP/1.1\r\nConnection: close\r\n\r\n");
         const TcpClient::Received received = client.ReadUntilClosed();
         const std::vector<Answer> answers = Answers(received.text, {true});
         return answers.size() == 1 && answers[0].length > 0 && received.closed
                    ? std::to_string(answers[0].status) + " with a length and no body"
                    : received.text.substr(0, 200);
       },
       "200 with a length and no body"},
  };
  for (const Case& c : cases) {
    const std::string seen = c.run();
    EXPECT_TRUE(seen.starts_with(c.want)) << c.name << ": " << seen;
    std::printf("%s: %s\n", c.name.c_str(), seen.c_str());
  }
  done = true;
  scraper.join();

  EXPECT_GT(scrapes, 20);
  EXPECT_TRUE(slow_scrapes.empty()) << ::testing::PrintToString(slow_scrapes);
  // The listener's 64 connections at most, and a few of the daemon's own that come and go.
  EXPECT_LT(descriptors_peak - descriptors_before, 64 + 16);
  EXPECT_LT(resident_peak - resident_before, 20 << 20);
  std::printf(
      "%d scrapes, the slowest %lld ms; RSS %.1f MB before, %.1f MB at most; descriptors %d "
      "before, %d at most\n",
      scrapes, static_cast<long long>(slowest / 1ms), static_cast<double>(resident_before) / 1e6,
      static_cast<double>(resident_peak.load()) / 1e6, descriptors_before, descriptors_peak.load());
}

TEST(MetricsStartupTest, PortInUseIsFatal) {
  const auto [fd, port] = ListenOnFreePort();
  ASSERT_GE(fd, 0);

  TempDir dir;
  // The listener comes before the Kubernetes client, which this kubeconfig would fail.
  Daemon daemon({NorvaneBinary(), "--config", WriteConfig(dir, dir.Path("absent.conf"), port)});
  EXPECT_EQ(daemon.WaitExit(20s), 1);
  close(fd);
  const std::string log = ReadFile(dir.Path("norvane.log"));
  const std::string fatal = LastLine(log);
  EXPECT_NE(fatal.find(R"("level":"fatal")"), std::string::npos) << log;
  EXPECT_NE(fatal.find(R"("error":"metrics listener failed: listen tcp 127.0.0.1:)" +
                       std::to_string(port) + ": bind: Address already in use\""),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace norvane::testing
