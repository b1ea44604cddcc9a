// Scale harness: creates N Nodes shaped like real ones in the API server of a kubeconfig,
// starts the norvane daemon with the ConfigMap store over them, and reports
//   - the time from the daemon's start until every node carries its group's label and taint
//     and had its taints patched, and the daemon's own CPU seconds until then,
//   - node requests per node during that pass (the API server's apiserver_request_total),
//   - for each of K idle resync passes (nothing left to change), its time from the first to
//     the last node's taint patch (the daemon's norvane_node_patches_total), and the daemon's
//     own CPU seconds over it,
//   - the daemon's peak RSS, and the API server's CPU over the same spans (when its pid is
//     known), which shows which side bounds the pass,
//   - the slowest answer of its /metrics, scraped every 200 ms during the first pass,
// and ends with one row of the figures as a Markdown table.
// Usage: controller_scale --kubeconfig PATH --norvane BIN [--nodes N] [--resyncs K]
//                         [--resync-period S] [--apiserver-pid-file PATH] [--daemons K]
//                         [--events]
//        controller_scale --test-server --norvane BIN [--nodes N] [--reconciled] ...
// --test-server runs the project's test server (testing/kube_server) in a child process
// instead, with realistic Nodes (status and managedFields included), for counts beyond what
// the real API server on one machine serves.
// --events turns on the daemon's Events on the Nodes it changes, to measure what they cost
// (the first pass then also writes an Event for each half of a node it changes).
// --reconciled creates the nodes as the daemon leaves them (group label and taint set), so
// that every pass is an idle one: the idle figures at counts whose first pass takes long.
// The pid file defaults to a local realkube's; scripts/kube-test-server keeps one in
// <NORVANE_KTS_DIR>/run/kube-apiserver.pid.
// With --daemons K above 1, K daemons elect a leader over a Lease (distinct identities and
// health ports, one kubeconfig); the total API requests (all of apiserver_request_total) show
// what the election adds. The daemon's own figures are those of the first daemon.
// It deletes its nodes and puts the two ConfigMaps back as found. The daemon reconciles every
// node of the server, so run it on a server no one else uses at the time.

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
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
#include <string_view>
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
  int resync_period = 60;
  int daemons = 1;
  std::string apiserver_pid_file = "/var/lib/realkube/run/kube-apiserver.pid";
  bool test_server = false;
  bool reconciled = false;
  bool events = false;
};

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "controller_scale: %s\n", message.c_str());
  std::exit(1);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--test-server" || flag == "--reconciled" || flag == "--events") {
      (flag == "--test-server" ? o.test_server
       : flag == "--events"    ? o.events
                               : o.reconciled) = true;
      --i;
      continue;
    }
    if (i + 1 == argc) Die("no value for " + flag);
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
      o.resync_period = std::stoi(value);
    } else if (flag == "--daemons") {
      o.daemons = std::stoi(value);
    } else if (flag == "--apiserver-pid-file") {
      o.apiserver_pid_file = value;
    } else {
      Die("unknown flag " + flag);
    }
  }
  if (o.norvane.empty()) Die("--norvane is required");
  if (o.kubeconfig.empty() == !o.test_server)
    Die("one of --kubeconfig and --test-server is required");
  return o;
}

// Zero-padded, so that list order (by name) is creation order.
std::string NodeName(int i) { return fmt::format("{}{:05d}", kPrefix, i); }
std::string GroupOf(int i) { return "scale-pool-" + std::to_string(i % kGroups); }

// Runs fn(i) for i in [0, n) on `threads` threads.
template <typename F>
void ParallelFor(int n, int threads, F fn) {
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
std::map<std::string, double> RealNodeRequests(kube::RestClient& api) {
  std::map<std::string, double> by_verb;
  auto metrics = api.Get("/metrics");
  if (!metrics.ok()) Die("metrics: " + metrics.error().message());
  std::istringstream in(*metrics);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("apiserver_request_total{", 0) != 0) continue;
    if (line.find("resource=\"nodes\"") == std::string::npos) continue;
    if (line.find("subresource=\"\"") == std::string::npos) continue;
    const auto verb_at = line.find("verb=\"");
    const auto verb_end = line.find('"', verb_at + 6);
    by_verb[line.substr(verb_at + 6, verb_end - verb_at - 6)] +=
        std::stod(line.substr(line.rfind(' ')));
  }
  return by_verb;
}

// apiserver_request_total summed over every resource and verb.
double AllRequests(kube::RestClient& api) {
  auto metrics = api.Get("/metrics");
  if (!metrics.ok()) Die("metrics: " + metrics.error().message());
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
// The first daemon serves its metrics on `metrics_port`.
std::string DaemonConfig(testing::TempDir& dir, int index, const Options& o,
                         const std::string& kubeconfig, int metrics_port) {
  std::string config = fmt::format(
      "log:\n  file: {}/norvane-{}.log\nserver:\n  ip: 127.0.0.1\n"
      "  port: {}\nkubernetes:\n  admin_config_path: {}\n"
      "manifest_repository: configMap\ncontroller:\n"
      "  event_handler_resync_period: {}\n",
      dir.Path(), index, testing::FreePort(), kubeconfig, o.resync_period);
  if (index == 0) config += fmt::format("metrics:\n  enabled: true\n  port: {}\n", metrics_port);
  if (o.events) config += "events:\n  enabled: true\n";
  if (o.daemons > 1) {
    config += fmt::format(
        "leader_election:\n  enabled: true\n  lease_name: norvane-scale\n  identity: scale-{}\n",
        index);
  }
  return dir.Write(fmt::format("norvane-{}.yaml", index), config);
}

// Whether the node carries its group's label and taint.
bool Reconciled(kube::RestClient& api, int i) {
  auto found = api.Get("/api/v1/nodes/" + NodeName(i));
  if (!found.ok()) return false;
  json node = json::parse(*found);
  if (node["metadata"]["labels"].value("norvane-scale-group", "") != GroupOf(i)) return false;
  for (const json& taint : node["spec"].value("taints", json::array())) {
    if (taint["key"] == "dedicated" && taint.value("value", "") == GroupOf(i)) return true;
  }
  return false;
}

struct ProcessStats {
  double cpu_seconds = 0;
  long peak_rss_kb = 0;
};

ProcessStats ReadStats(pid_t pid) {
  ProcessStats stats;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(fields)),
                             std::istream_iterator<std::string>());
  // utime and stime are fields 14 and 15 of stat; f starts at field 3.
  stats.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / sysconf(_SC_CLK_TCK);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) stats.peak_rss_kb = std::stol(line.substr(6));
  }
  return stats;
}

// The daemon's pid: the process whose command line names `config`.
pid_t FindDaemon(const std::string& config) {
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

// The API server named by its pid file, when that is readable; -1 otherwise.
pid_t ApiserverPid(const std::string& pid_file) {
  std::ifstream file(pid_file);
  long pid = -1;
  file >> pid;
  return static_cast<pid_t>(pid);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The daemon's count of taint patches the server accepted, from its /metrics; -1 while it
// does not answer. Every pass patches each node's taints at least once, so this counts a
// pass through; its log lines cannot, as the logger samples repeated lines.
double TaintPatches(kube::RestClient& metrics, std::string_view result = "ok") {
  const std::string series =
      fmt::format("norvane_node_patches_total{{handler=\"taints\",result=\"{}\"}} ", result);
  auto text = metrics.Get("/metrics");
  if (!text.ok()) return -1;
  const auto at = text->find(series);
  return at == std::string::npos ? 0 : std::stod(text->substr(at + series.size()));
}

struct Sample {
  Clock::time_point at;
  ProcessStats daemon;
  double apiserver_cpu = 0;
};

Sample TakeSample(pid_t daemon, pid_t apiserver) {
  return {Clock::now(), ReadStats(daemon), apiserver > 0 ? ReadStats(apiserver).cpu_seconds : 0};
}

// Desired state: kGroups groups, every node in one of them. {labels, taints} documents.
std::pair<std::string, std::string> DesiredDocuments(int nodes) {
  std::string labels;
  std::string taints;
  for (int g = 0; g < kGroups; ++g) {
    const std::string group = GroupOf(g);
    labels += group + ":\n  labels:\n    norvane-scale-group: " + group + "\n  nodes:\n";
    taints += group + ":\n  taints:\n    - key: dedicated\n      value: " + group +
              "\n      effect: NoSchedule\n  nodes:\n";
    for (int i = g; i < nodes; i += kGroups) {
      labels += "    " + NodeName(i) + ":\n";
      taints += "    " + NodeName(i) + ":\n";
    }
  }
  return {labels, taints};
}

// Node i as the harness creates it; `reconciled`: with its group's label and taint.
json ScaleNode(int i, bool reconciled) {
  json node = testing::RealisticNode(NodeName(i));
  node["metadata"]["labels"]["norvane-scale"] = "yes";
  if (reconciled) {
    node["metadata"]["labels"]["norvane-scale-group"] = GroupOf(i);
    node["spec"]["taints"].push_back(
        {{"key", "dedicated"}, {"value", GroupOf(i)}, {"effect", "NoSchedule"}});
  }
  return node;
}

json ConfigMap(const std::string& name, const std::string& document) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", "kube-system"}}},
          {"data", {{"config", document}}}};
}

// The project's test server in a process of its own (so that its CPU is its own), holding
// the ConfigMaps and `nodes` realistic Nodes (status and managedFields included). The
// harness asks for request counts over a pipe; closing the pipe ends the server.
class TestServerProcess {
 public:
  TestServerProcess(int nodes, bool reconciled, const std::string& labels,
                    const std::string& taints, const std::string& kubeconfig) {
    int commands[2];
    int replies[2];
    if (pipe(commands) != 0 || pipe(replies) != 0) Die("pipe");
    pid_ = fork();
    if (pid_ < 0) Die("fork");
    if (pid_ == 0) {
      close(commands[1]);
      close(replies[0]);
      Serve(nodes, reconciled, labels, taints, kubeconfig, commands[0], replies[1]);
      _exit(0);
    }
    close(commands[0]);
    close(replies[1]);
    commands_ = commands[1];
    replies_ = fdopen(replies[0], "r");
    if (ReadLine() != "ready") Die("the test server did not start");
  }
  ~TestServerProcess() {
    close(commands_);
    std::fclose(replies_);
    waitpid(pid_, nullptr, 0);
  }

  pid_t Pid() const { return pid_; }

  // Node requests by verb, as the real server's apiserver_request_total counts them.
  std::map<std::string, double> NodeRequests() {
    if (write(commands_, "c", 1) != 1) Die("the test server is gone");
    std::istringstream in(ReadLine());
    std::map<std::string, double> by_verb;
    for (std::string verb; in >> verb;) in >> by_verb[verb];
    return by_verb;
  }

 private:
  static void Serve(int nodes, bool reconciled, const std::string& labels,
                    const std::string& taints, const std::string& kubeconfig, int commands,
                    int replies) {
    testing::KubeServer server;
    server.Store("configmaps", ConfigMap("norvane-labels", labels));
    server.Store("configmaps", ConfigMap("norvane-taints", taints));
    for (int i = 0; i < nodes; ++i) {
      server.Store("nodes", ScaleNode(i, reconciled));
    }
    if (!server.WriteKubeconfig(kubeconfig).ok()) _exit(1);
    std::string reply = "ready\n";
    for (char command;;) {
      if (write(replies, reply.data(), reply.size()) < 0 || read(commands, &command, 1) != 1) break;
      std::map<std::string, long> by_verb;
      for (const testing::KubeRequest& r : server.Requests()) {
        if (r.path.rfind("/api/v1/nodes", 0) != 0) continue;
        const bool collection = r.path == "/api/v1/nodes";
        by_verb[r.method != "GET"            ? r.method
                : !collection                ? "GET"
                : r.Param("watch") == "true" ? "WATCH"
                                             : "LIST"]++;
      }
      reply.clear();
      for (const auto& [verb, count] : by_verb) reply += fmt::format("{} {} ", verb, count);
      reply += "\n";
    }
    server.Stop();
  }

  std::string ReadLine() {
    char* line = nullptr;
    std::size_t size = 0;
    const ssize_t n = getline(&line, &size, replies_);
    std::string text = n > 0 ? std::string(line, static_cast<std::size_t>(n) - 1) : "";
    std::free(line);
    return text;
  }

  pid_t pid_ = -1;
  int commands_ = -1;
  std::FILE* replies_ = nullptr;
};

// Puts the ConfigMaps and creates the nodes on a real server; returns the ConfigMaps as found.
std::map<std::string, std::optional<json>> SetUpRealServer(kube::RestClient& api, int nodes,
                                                           bool reconciled,
                                                           const std::string& labels,
                                                           const std::string& taints) {
  std::map<std::string, std::optional<json>> saved;
  for (const char* name : {"norvane-labels", "norvane-taints"}) {
    auto found = api.Get(std::string(kConfigMaps) + "/" + name);
    saved[name] = found.ok() ? std::optional<json>(json::parse(*found)) : std::nullopt;
  }
  for (const auto& [name, document] :
       std::map<std::string, std::string>{{"norvane-labels", labels}, {"norvane-taints", taints}}) {
    (void)api.Delete(std::string(kConfigMaps) + "/" + name);
    if (auto created = api.Post(kConfigMaps, ConfigMap(name, document).dump()); !created.ok()) {
      Die("configmap: " + created.error().message());
    }
  }

  const auto create_start = Clock::now();
  std::atomic<int> failed{0};
  std::mutex first_error_mutex;
  std::string first_error;
  ParallelFor(nodes, 4, [&](int i) {
    json node = ScaleNode(i, reconciled);
    node.erase("status");
    node["metadata"].erase("resourceVersion");
    node["metadata"].erase("uid");
    node["metadata"].erase("creationTimestamp");
    node["metadata"].erase("managedFields");
    if (auto created = api.Post("/api/v1/nodes", node.dump()); !created.ok()) {
      ++failed;
      std::lock_guard lock(first_error_mutex);
      if (first_error.empty()) first_error = created.error().message();
    }
  });
  std::printf("created %d nodes in %.1f s\n", nodes - failed.load(),
              Seconds(Clock::now() - create_start));
  if (failed > 0) Die(fmt::format("{} nodes not created: {}", failed.load(), first_error));
  return saved;
}

int Run(const Options& o) {
  const auto [labels, taints] = DesiredDocuments(o.nodes);
  testing::TempDir dir;
  std::string kubeconfig = o.kubeconfig;
  std::unique_ptr<TestServerProcess> test_server;
  if (o.test_server) {
    kubeconfig = dir.Path("kubeconfig");
    const auto create_start = Clock::now();
    test_server =
        std::make_unique<TestServerProcess>(o.nodes, o.reconciled, labels, taints, kubeconfig);
    std::printf("test server with %d nodes in %.1f s\n", o.nodes,
                Seconds(Clock::now() - create_start));
  }
  auto config = kube::LoadKubeconfig(kubeconfig);
  if (!config.ok()) Die(config.error().message());
  auto made = kube::RestClient::New(*config, RealEnv());
  if (!made.ok()) Die(made.error().message());
  kube::RestClient& api = **made;
  auto node_requests = [&] {
    return test_server ? test_server->NodeRequests() : RealNodeRequests(api);
  };
  const std::map<std::string, std::optional<json>> saved =
      test_server ? std::map<std::string, std::optional<json>>{}
                  : SetUpRealServer(api, o.nodes, o.reconciled, labels, taints);

  if (!test_server) (void)api.Delete(kLease);
  const int metrics_port = testing::FreePort();
  std::vector<std::string> configs;
  for (int d = 0; d < o.daemons; ++d) {
    configs.push_back(DaemonConfig(dir, d, o, kubeconfig, metrics_port));
  }
  const std::string& config_path = configs[0];
  const std::map<std::string, double> before = node_requests();
  // The test server keeps no request metrics of every kind.
  auto every_request = [&] { return test_server ? 0.0 : AllRequests(api); };
  const double all_before = every_request();
  const pid_t apiserver = test_server ? test_server->Pid() : ApiserverPid(o.apiserver_pid_file);
  const double apiserver_before = apiserver > 0 ? ReadStats(apiserver).cpu_seconds : 0;
  const auto start = Clock::now();
  std::vector<std::unique_ptr<testing::Daemon>> daemons;
  for (const std::string& path : configs) {
    daemons.push_back(
        std::make_unique<testing::Daemon>(std::vector<std::string>{o.norvane, "--config", path}));
  }
  pid_t pid = -1;
  testing::Eventually([&] { return (pid = FindDaemon(config_path)) > 0; }, 10s);
  if (pid <= 0) Die("daemon did not start");

  // Scrapes that fail before the first answer are the daemon still starting.
  auto scraper = kube::RestClient::New({.Server = fmt::format("http://127.0.0.1:{}", metrics_port)},
                                       RealEnv());
  if (!scraper.ok()) Die(scraper.error().message());
  std::atomic<bool> passing{true};
  int scrapes = 0;
  int scrape_failures = 0;
  double slowest_scrape = 0;
  std::thread scrape_thread([&] {
    while (passing) {
      const auto sent = Clock::now();
      const bool answered = (*scraper)->Get("/metrics").ok();
      if (answered) {
        ++scrapes;
        slowest_scrape = std::max(slowest_scrape, Seconds(Clock::now() - sent));
      } else if (scrapes > 0) {
        ++scrape_failures;
      }
      std::this_thread::sleep_for(200ms);
    }
  });

  // The informer lists nodes by name and the create queue is FIFO, so the first pass is
  // through when the last node is and every node's taints were patched: polled once a second.
  auto counter = kube::RestClient::New({.Server = fmt::format("http://127.0.0.1:{}", metrics_port)},
                                       RealEnv());
  if (!counter.ok()) Die(counter.error().message());
  const auto deadline = start + std::chrono::seconds(std::max(600, o.nodes / 5));
  while (!(Reconciled(api, o.nodes - 1) && TaintPatches(**counter) >= o.nodes) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(1s);
  }
  const double first_pass = Seconds(Clock::now() - start);
  passing = false;
  scrape_thread.join();

  // Let the echoes of the daemon's own patches settle, then count.
  double patches = -1;
  for (;;) {
    std::this_thread::sleep_for(3s);
    double now = node_requests()["PATCH"];
    if (now == patches) break;
    patches = now;
  }
  const std::map<std::string, double> after = node_requests();
  const double all_after = every_request();
  const ProcessStats after_pass = ReadStats(pid);
  const double apiserver_pass =
      apiserver > 0 ? ReadStats(apiserver).cpu_seconds - apiserver_before : 0;

  int done = 0;
  for (int i = 0; i < o.nodes; ++i) done += Reconciled(api, i) ? 1 : 0;
  std::printf("nodes: %d, reconciled: %d\n", o.nodes, done);
  std::printf("first full pass: %.1f s\n", first_pass);
  std::printf("/metrics during the pass: %d answers, slowest %.3f s, %d failures\n", scrapes,
              slowest_scrape, scrape_failures);
  for (const auto& [verb, count] : after) {
    const double delta = count - (before.count(verb) ? before.at(verb) : 0);
    if (delta > 0)
      std::printf("node %s requests: %.0f (%.2f per node)\n", verb.c_str(), delta, delta / o.nodes);
  }
  std::printf("daemons: %d; API requests of every kind during the pass: %.0f\n", o.daemons,
              all_after - all_before);
  std::printf("daemon after the pass: CPU %.1f s, peak RSS %.1f MB; API server CPU %.1f s\n",
              after_pass.cpu_seconds, after_pass.peak_rss_kb / 1024.0, apiserver_pass);
  // A conflict is a 409 or a failed test of the cached taints; both send again.
  std::printf("taint patches after the pass: %.0f ok, %.0f conflict, %.0f error\n",
              TaintPatches(**counter), TaintPatches(**counter, "conflict"),
              TaintPatches(**counter, "error"));

  // Idle resync passes: each patches every node's taints once more, with nothing to change.
  auto tainted = [&] { return TaintPatches(**counter); };
  double idle_time = 0;
  double idle_cpu = 0;
  double idle_apiserver_cpu = 0;
  int idle_passes = 0;
  for (int k = 0; k < o.resyncs; ++k) {
    const double base = tainted();
    Sample pass_start = TakeSample(pid, apiserver);
    const auto wait_until = Clock::now() + std::chrono::seconds(2 * o.resync_period + 60);
    while (tainted() == base && Clock::now() < wait_until) {
      pass_start = TakeSample(pid, apiserver);
      std::this_thread::sleep_for(100ms);
    }
    while (tainted() < base + o.nodes && Clock::now() < wait_until) {
      std::this_thread::sleep_for(100ms);
    }
    const Sample pass_end = TakeSample(pid, apiserver);
    if (const double done = tainted() - base; done < o.nodes) {
      std::printf("idle pass %d: not through (%.0f of %d nodes)\n", k + 1, done, o.nodes);
      continue;
    }
    ++idle_passes;
    idle_time += Seconds(pass_end.at - pass_start.at);
    idle_cpu += pass_end.daemon.cpu_seconds - pass_start.daemon.cpu_seconds;
    idle_apiserver_cpu += pass_end.apiserver_cpu - pass_start.apiserver_cpu;
    std::printf("idle pass %d: %.1f s, daemon CPU %.2f s, API server CPU %.1f s\n", k + 1,
                Seconds(pass_end.at - pass_start.at),
                pass_end.daemon.cpu_seconds - pass_start.daemon.cpu_seconds,
                pass_end.apiserver_cpu - pass_start.apiserver_cpu);
  }
  const std::map<std::string, double> end = node_requests();
  std::printf("node PATCH requests during the idle passes: %.0f\n",
              end.at("PATCH") - after.at("PATCH"));
  std::printf("API requests of every kind during the resyncs: %.0f\n", every_request() - all_after);
  const ProcessStats last = ReadStats(pid);

  const double patches_per_node =
      (after.at("PATCH") - (before.count("PATCH") ? before.at("PATCH") : 0)) / o.nodes;
  std::printf(
      "\n| nodes | first full pass | own CPU, first pass | idle resync pass (time / own "
      "CPU) | peak RSS | node PATCHes per node |\n|---|---|---|---|---|---|\n");
  std::printf("| %d | %.0f s | %.1f s | %s | %.1f MB | %.2f |\n", o.nodes, first_pass,
              after_pass.cpu_seconds,
              idle_passes == 0 ? "not measured"
                               : fmt::format("{:.1f} s / {:.2f} s", idle_time / idle_passes,
                                             idle_cpu / idle_passes)
                                     .c_str(),
              last.peak_rss_kb / 1024.0, patches_per_node);
  if (apiserver > 0 && idle_passes > 0) {
    std::printf("API server CPU: first pass %.1f s, idle pass %.1f s\n", apiserver_pass,
                idle_apiserver_cpu / idle_passes);
  }

  for (auto& daemon : daemons) daemon->Signal(SIGTERM);
  for (auto& daemon : daemons) daemon->WaitExit(10s);
  if (!test_server) (void)api.Delete(kLease);
  const std::string kept_log = fmt::format("/tmp/controller_scale-{}.log", o.nodes);
  std::filesystem::copy_file(dir.Path() + "/norvane-0.log", kept_log,
                             std::filesystem::copy_options::overwrite_existing);
  std::printf("daemon log: %s\n", kept_log.c_str());
  if (test_server) return 0;
  ParallelFor(o.nodes, 4, [&](int i) { (void)api.Delete("/api/v1/nodes/" + NodeName(i)); });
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

int main(int argc, char** argv) { return norvane::bench::Run(norvane::bench::Parse(argc, argv)); }
