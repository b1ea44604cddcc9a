// The metrics listener of the norvane binary under abuse, as an attacker on the host would try
// it, against a Kubernetes test server of its own: each abuse is refused, closed or answered
// within its bound while scrapes go on, and the daemon's memory and descriptors stay bounded.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon.h"
#include "kube_server/kube_server.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;

// One GET /metrics on a connection of its own, with a second for all of it.
std::string Scrape(int port) {
  TcpClient client(port);
  client.Send("GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 1s);
  const TcpClient::Received received = client.ReadUntilClosed(1s);
  return received.closed ? received.text : "";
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
// The daemon's descriptors that are connections accepted on `port` (its sockets whose local
// port it is, in /proc/<pid>/net/tcp, but the listener).
int AcceptedConnections(pid_t pid, int port) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  int count = 0;
  std::ifstream table(proc + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const auto local_port = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
    if (static_cast<int>(local_port) == port && state != "0A" && inodes.contains(inode)) ++count;
  }
  return count;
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
  if (!client.Connected()) return "no connection";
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
TEST(MetricsAbuseTest, AbuseIsBoundedWhileScrapesAreAnswered) {
  // 2 000 connections of this process at once.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_GE(files.rlim_cur, 2100u) << "this test needs 2 100 descriptors";

  // A cluster of its own, so that the daemon's memory moves with the listener alone.
  KubeServer cluster;
  TempDir dir;
  ASSERT_TRUE(cluster.WriteKubeconfig(dir.Path("kubeconfig")).ok());
  const int port = FreePort();
  const std::string config = dir.Write(
      "norvane.yaml", "log:\n  file: " + dir.Path("norvane.log") +
                          "\nserver:\n  ip: 127.0.0.1\n  port: " + std::to_string(FreePort()) +
                          "\nkubernetes:\n  admin_config_path: " + dir.Path("kubeconfig") +
                          "\nmanifest_repository: configMap\nmetrics:\n  enabled: true\n"
                          "  ip: 127.0.0.1\n  port: " +
                          std::to_string(port) + "\n");
  // AddressSanitizer keeps 256 MB of freed memory in quarantine, which the daemon's own work
  // fills; the bound is about what the listener keeps.
  const char* asan = std::getenv("ASAN_OPTIONS");
  Daemon daemon(
      {NorvaneBinary(), "--config", config},
      {"ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0"});
  ASSERT_TRUE(Eventually([&] { return Scrape(port).starts_with("HTTP/1.1 200 OK"); }, 20s))
      << ReadFile(dir.Path("norvane.log"));
  const pid_t pid = daemon.Pid();
  const std::int64_t resident_before = ResidentBytes(pid);
  const int descriptors_before = OpenDescriptors(pid);

  std::atomic<bool> done{false};
  std::atomic<std::int64_t> resident_peak{resident_before};
  std::atomic<int> descriptors_peak{descriptors_before};
  std::atomic<int> accepted_peak{0};
  std::mutex mutex;
  std::vector<std::string> slow_scrapes;  // guarded by mutex
  int scrapes = 0;
  auto slowest = std::chrono::steady_clock::duration::zero();
  std::thread scraper([&] {
    while (!done) {
      const auto start = std::chrono::steady_clock::now();
      const std::string received = Scrape(port);
      const auto took = std::chrono::steady_clock::now() - start;
      ++scrapes;
      slowest = std::max(slowest, took);
      if (!received.starts_with("HTTP/1.1 200 OK") || took >= 1s) {
        std::lock_guard lock(mutex);
        slow_scrapes.push_back(std::to_string(took / 1ms) + " ms: " + received.substr(0, 40));
      }
      resident_peak = std::max(resident_peak.load(), ResidentBytes(pid));
      descriptors_peak = std::max(descriptors_peak.load(), OpenDescriptors(pid));
      accepted_peak = std::max(accepted_peak.load(), AcceptedConnections(pid, port));
      std::this_thread::sleep_for(200ms);
    }
  });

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
             "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\nHEAD /metrics HTTP/1.1\r\nHost: a\r\n\r\n"
             "GET /other HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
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
         client.Send("HEAD /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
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
  EXPECT_LE(accepted_peak, 64);
  EXPECT_GT(accepted_peak, 0);  // the count sees the connections
  EXPECT_LT(resident_peak - resident_before, 20 << 20);
  std::printf(
      "%d scrapes, the slowest %lld ms; RSS %.1f MB before, %.1f MB at most; descriptors %d "
      "before, %d at most, %d of them accepted connections\n",
      scrapes, static_cast<long long>(slowest / 1ms), static_cast<double>(resident_before) / 1e6,
      static_cast<double>(resident_peak.load()) / 1e6, descriptors_before, descriptors_peak.load(),
      accepted_peak.load());
}

}  // namespace
}  // namespace norvane::testing
