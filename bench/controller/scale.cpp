// Scale harness: creates N Nodes shaped like real ones in the API server of a kubeconfig,
// starts the norvane daemon with the ConfigMap store over them, and reports
//   - the time from the daemon's start until every node carries its group's label and taint,
//   - node requests per node during that pass (the API server's apiserver_request_total),
//   - the daemon's peak RSS, and its CPU seconds per resync period afterwards,
//   - the slowest answer of its /metrics, scraped every 200 ms during the first pass.
// Usage: controller_scale --kubeconfig PATH --norvane BIN [--nodes N] [--resyncs K]
//                         [--resync-period S] [--daemons K]
// With --daemons K above 1, K daemons elect a leader over a Lease (distinct identities and
// health ports, one kubeconfig); the total API requests (all of apiserver_request_total) show
// what the election adds. The daemon's own figures are those of the first daemon.
// It deletes its nodes and puts the two ConfigMaps back as found. The daemon reconciles every
// node of the server, so run it on a server no one else uses at the time.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon.h"
#include "kube/kubeconfig.h"
#include "kube/rest_client.h"
#include "kube_server/kube_server.h"

namespace norvane::bench {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kConfigMaps[] = "/api/v1/namespaces/kube-system/configmaps";
constexpr char kPrefix[] = "norvane-scale-";
constexpr int kGroups = 10;

struct Options {
  std::string kubeconfig;
  std::string norvane;
  int nodes = 1000;
  int resyncs = 2;
  int resyncPeriod = 60;
  int daemons = 1;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "controller_scale: %s\n", message.c_str());
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--kubeconfig") {
      o.kubeconfig = value;
    } else if (flag == "--norvane") {
      o.norvane = value;
    } else if (flag == "--nodes") {
      o.nodes = std::stoi(value);
    } else if (flag == "--resyncs") {
      o.resyncs = std::stoi(value);
    } else if (flag == "--resync-period") {
      o.resyncPeriod = std::stoi(value);
    } else if (flag == "--daemons") {
      o.daemons = std::stoi(value);
    } else {
      die("unknown flag " + flag);
    }
  }
  if (o.kubeconfig.empty() || o.norvane.empty()) die("--kubeconfig and --norvane are required");
  return o;
}

// Zero-padded, so that list order (by name) is creation order.
std::string nodeName(int i) { return fmt::format("{}{:05d}", kPrefix, i); }
std::string groupOf(int i) { return "scale-pool-" + std::to_string(i % kGroups); }

// Runs fn(i) for i in [0, n) on `threads` threads.
template <typename F>
void parallelFor(int n, int threads, F fn) {
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < n;) fn(i);
    });
  }
  for (auto& w : workers) w.join();
}

// apiserver_request_total for resource "nodes", summed by verb.
std::map<std::string, double> nodeRequests(kube::RestClient& api) {
  std::map<std::string, double> byVerb;
  auto metrics = api.Get("/metrics");
  if (!metrics.ok()) die("metrics: " + metrics.error().message());
  std::istringstream in(*metrics);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("apiserver_request_total{", 0) != 0) continue;
    if (line.find("resource=\"nodes\"") == std::string::npos) continue;
    if (line.find("subresource=\"\"") == std::string::npos) continue;
    const auto verbAt = line.find("verb=\"");
    const auto verbEnd = line.find('"', verbAt + 6);
    byVerb[line.substr(verbAt + 6, verbEnd - verbAt - 6)] +=
        std::stod(line.substr(line.rfind(' ')));
  }
  return byVerb;
}

// apiserver_request_total summed over every resource and verb.
double allRequests(kube::RestClient& api) {
  auto metrics = api.Get("/metrics");
  if (!metrics.ok()) die("metrics: " + metrics.error().message());
  double total = 0;
  std::istringstream in(*metrics);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("apiserver_request_total{", 0) == 0)
      total += std::stod(line.substr(line.rfind(' ')));
  }
  return total;
}

constexpr char kLease[] =
    "/apis/coordination.k8s.io/v1/namespaces/kube-system/leases/norvane-scale";

// The configuration of daemon `index`; with several daemons, each campaigns for one Lease.
// The first daemon serves its metrics on `metricsPort`.
std::string daemonConfig(testing::TempDir& dir, int index, const Options& o, int metricsPort) {
  std::string config = fmt::format(
      "log:\n  file: {}/norvane-{}.log\nserver:\n  ip: 127.0.0.1\n"
      "  port: {}\nkubernetes:\n  admin_config_path: {}\n"
      "manifest_repository: configMap\ncontroller:\n"
      "  event_handler_resync_period: {}\n",
      dir.path(), index, testing::FreePort(), o.kubeconfig, o.resyncPeriod);
  if (index == 0) config += fmt::format("metrics:\n  enabled: true\n  port: {}\n", metricsPort);
  if (o.daemons > 1) {
    config += fmt::format(
        "leader_election:\n  enabled: true\n  lease_name: norvane-scale\n  identity: scale-{}\n",
        index);
  }
  return dir.Write(fmt::format("norvane-{}.yaml", index), config);
}

// Whether the node carries its group's label and taint.
bool reconciled(kube::RestClient& api, int i) {
  auto found = api.Get("/api/v1/nodes/" + nodeName(i));
  if (!found.ok()) return false;
  json node = json::parse(*found);
  if (node["metadata"]["labels"].value("norvane-scale-group", "") != groupOf(i)) return false;
  for (const json& taint : node["spec"].value("taints", json::array())) {
    if (taint["key"] == "dedicated" && taint.value("value", "") == groupOf(i)) return true;
  }
  return false;
}

struct ProcessStats {
  double cpuSeconds = 0;
  long peakRssKb = 0;
};

ProcessStats readStats(pid_t pid) {
  ProcessStats stats;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(fields)),
                             std::istream_iterator<std::string>());
  // utime and stime are fields 14 and 15 of stat; f starts at field 3.
  stats.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / sysconf(_SC_CLK_TCK);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) stats.peakRssKb = std::stol(line.substr(6));
  }
  return stats;
}

// The daemon's pid: the process whose command line names `config`.
pid_t findDaemon(const std::string& config) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (text.find(config) != std::string::npos && text.find("--config") != std::string::npos) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return -1;
}

// The API server of a local realkube, when its pid file is readable; -1 otherwise.
pid_t apiserverPid() {
  std::ifstream file("/var/lib/realkube/run/kube-apiserver.pid");
  long pid = -1;
  file >> pid;
  return static_cast<pid_t>(pid);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int run(const Options& o) {
  auto config = kube::LoadKubeconfig(o.kubeconfig);
  if (!config.ok()) die(config.error().message());
  auto made = kube::RestClient::New(*config);
  if (!made.ok()) die(made.error().message());
  kube::RestClient& api = **made;

  std::map<std::string, std::optional<json>> saved;
  for (const char* name : {"norvane-labels", "norvane-taints"}) {
    auto found = api.Get(std::string(kConfigMaps) + "/" + name);
    saved[name] = found.ok() ? std::optional<json>(json::parse(*found)) : std::nullopt;
  }

  // Desired state: kGroups groups, every node in one of them.
  std::string labels;
  std::string taints;
  for (int g = 0; g < kGroups; ++g) {
    const std::string group = groupOf(g);
    labels += group + ":\n  labels:\n    norvane-scale-group: " + group + "\n  nodes:\n";
    taints += group + ":\n  taints:\n    - key: dedicated\n      value: " + group +
              "\n      effect: NoSchedule\n  nodes:\n";
    for (int i = g; i < o.nodes; i += kGroups) {
      labels += "    " + nodeName(i) + ":\n";
      taints += "    " + nodeName(i) + ":\n";
    }
  }
  for (const auto& [name, document] :
       std::map<std::string, std::string>{{"norvane-labels", labels}, {"norvane-taints", taints}}) {
    (void)api.Delete(std::string(kConfigMaps) + "/" + name);
    json configMap = {{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", {{"name", name}, {"namespace", "kube-system"}}},
                      {"data", {{"config", document}}}};
    if (auto created = api.Post(kConfigMaps, configMap.dump()); !created.ok()) {
      die("configmap: " + created.error().message());
    }
  }

  const auto createStart = Clock::now();
  std::atomic<int> failed{0};
  std::mutex firstErrorMutex;
  std::string firstError;
  parallelFor(o.nodes, 4, [&](int i) {
    json node = testing::RealisticNode(nodeName(i));
    node.erase("status");
    node["metadata"].erase("resourceVersion");
    node["metadata"].erase("uid");
    node["metadata"].erase("creationTimestamp");
    node["metadata"].erase("managedFields");
    node["metadata"]["labels"]["norvane-scale"] = "yes";
    if (auto created = api.Post("/api/v1/nodes", node.dump()); !created.ok()) {
      ++failed;
      std::lock_guard lock(firstErrorMutex);
      if (firstError.empty()) firstError = created.error().message();
    }
  });
  std::printf("created %d nodes in %.1f s\n", o.nodes - failed.load(),
              seconds(Clock::now() - createStart));
  if (failed > 0) die(fmt::format("{} nodes not created: {}", failed.load(), firstError));

  testing::TempDir dir;
  (void)api.Delete(kLease);
  const int metricsPort = testing::FreePort();
  std::vector<std::string> configs;
  for (int d = 0; d < o.daemons; ++d) configs.push_back(daemonConfig(dir, d, o, metricsPort));
  const std::string& configPath = configs[0];
  const std::map<std::string, double> before = nodeRequests(api);
  const double allBefore = allRequests(api);
  const pid_t apiserver = apiserverPid();
  const double apiserverBefore = apiserver > 0 ? readStats(apiserver).cpuSeconds : 0;
  const auto start = Clock::now();
  std::vector<std::unique_ptr<testing::Daemon>> daemons;
  for (const std::string& path : configs) {
    daemons.push_back(
        std::make_unique<testing::Daemon>(std::vector<std::string>{o.norvane, "--config", path}));
  }
  pid_t pid = -1;
  testing::Eventually([&] { return (pid = findDaemon(configPath)) > 0; }, 10s);
  if (pid <= 0) die("daemon did not start");

  // Scrapes that fail before the first answer are the daemon still starting.
  auto scraper = kube::RestClient::New({.Server = fmt::format("http://127.0.0.1:{}", metricsPort)});
  if (!scraper.ok()) die(scraper.error().message());
  std::atomic<bool> passing{true};
  int scrapes = 0;
  int scrapeFailures = 0;
  double slowestScrape = 0;
  std::thread scrapeThread([&] {
    while (passing) {
      const auto sent = Clock::now();
      const bool answered = (*scraper)->Get("/metrics").ok();
      if (answered) {
        ++scrapes;
        slowestScrape = std::max(slowestScrape, seconds(Clock::now() - sent));
      } else if (scrapes > 0) {
        ++scrapeFailures;
      }
      std::this_thread::sleep_for(200ms);
    }
  });

  // The informer lists nodes by name and the create queue is FIFO, so the first pass is
  // through when the last node is: polled once a second with one GET.
  const auto deadline = start + std::chrono::seconds(std::max(600, o.nodes / 5));
  while (!reconciled(api, o.nodes - 1) && Clock::now() < deadline) {
    std::this_thread::sleep_for(1s);
  }
  const double firstPass = seconds(Clock::now() - start);
  passing = false;
  scrapeThread.join();

  // Let the echoes of the daemon's own patches settle, then count.
  double patches = -1;
  for (;;) {
    std::this_thread::sleep_for(3s);
    double now = nodeRequests(api)["PATCH"];
    if (now == patches) break;
    patches = now;
  }
  const std::map<std::string, double> after = nodeRequests(api);
  const double allAfter = allRequests(api);
  const ProcessStats afterPass = readStats(pid);
  const double apiserverPass =
      apiserver > 0 ? readStats(apiserver).cpuSeconds - apiserverBefore : 0;

  int done = 0;
  for (int i = 0; i < o.nodes; ++i) done += reconciled(api, i) ? 1 : 0;
  std::printf("nodes: %d, reconciled: %d\n", o.nodes, done);
  std::printf("first full pass: %.1f s\n", firstPass);
  std::printf("/metrics during the pass: %d answers, slowest %.3f s, %d failures\n", scrapes,
              slowestScrape, scrapeFailures);
  for (const auto& [verb, count] : after) {
    const double delta = count - (before.count(verb) ? before.at(verb) : 0);
    if (delta > 0)
      std::printf("node %s requests: %.0f (%.2f per node)\n", verb.c_str(), delta, delta / o.nodes);
  }
  std::printf("daemons: %d; API requests of every kind during the pass: %.0f\n", o.daemons,
              allAfter - allBefore);
  std::printf("daemon after the pass: CPU %.1f s, peak RSS %.1f MB; API server CPU %.1f s\n",
              afterPass.cpuSeconds, afterPass.peakRssKb / 1024.0, apiserverPass);

  const auto resyncStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.resyncPeriod * o.resyncs));
  const ProcessStats afterResyncs = readStats(pid);
  std::printf("over %d resync periods of %d s: CPU %.2f s per resync, peak RSS %.1f MB (%.0f s)\n",
              o.resyncs, o.resyncPeriod,
              (afterResyncs.cpuSeconds - afterPass.cpuSeconds) / o.resyncs,
              afterResyncs.peakRssKb / 1024.0, seconds(Clock::now() - resyncStart));
  const std::map<std::string, double> end = nodeRequests(api);
  std::printf("node PATCH requests during the resyncs: %.0f\n",
              end.at("PATCH") - after.at("PATCH"));
  std::printf("API requests of every kind during the resyncs: %.0f\n", allRequests(api) - allAfter);

  for (auto& daemon : daemons) daemon->Signal(SIGTERM);
  for (auto& daemon : daemons) daemon->WaitExit(10s);
  (void)api.Delete(kLease);
  const std::string keptLog = fmt::format("/tmp/controller_scale-{}.log", o.nodes);
  std::filesystem::copy_file(dir.path() + "/norvane-0.log", keptLog,
                             std::filesystem::copy_options::overwrite_existing);
  std::printf("daemon log: %s\n", keptLog.c_str());
  parallelFor(o.nodes, 4, [&](int i) { (void)api.Delete("/api/v1/nodes/" + nodeName(i)); });
  for (const auto& [name, found] : saved) {
    (void)api.Delete(std::string(kConfigMaps) + "/" + name);
    if (found) {
      json restored = *found;
      restored["metadata"].erase("resourceVersion");
      restored["metadata"].erase("uid");
      (void)api.Post(kConfigMaps, restored.dump());
    }
  }
  return 0;
}

}  // namespace
}  // namespace norvane::bench

int main(int argc, char** argv) { return norvane::bench::run(norvane::bench::parse(argc, argv)); }
