// How much memory the informer's Node cache takes.
//
//   node_cache_memory [N [page size]]     (defaults: 5000 Nodes, pages of 500)
//
// 1. Heap bytes per decoded Node (malloc's own count), decoding N realistic Nodes.
// 2. The resident size of a process whose Node informer has listed N Nodes from the test
//    server (the server runs in another process): before, at sync, and after malloc_trim.

#include <malloc.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/malloc_tuning.h"
#include "kube/informer.h"
#include "kube/internal/decode.h"
#include "kube/runtime.h"
#include "kube_server/kube_server.h"

namespace norvane::kube {
namespace {

std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A field of /proc/self/status in kB, e.g. "VmRSS".
long StatusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

void DecodedNodes(int n) {
  simdjson::dom::parser parser;
  std::vector<ObjectPtr> cache;
  cache.reserve(static_cast<std::size_t>(n));
  std::size_t json_bytes = 0, labels = 0, taints = 0;
  const std::size_t before = HeapInUse();
  for (int i = 0; i < n; ++i) {
    const std::string text = testing::RealisticNode("node-" + std::to_string(i)).dump();
    json_bytes += text.size();
    ObjectPtr node = internal::DecodeNode(parser.parse(text).value()).value();
    labels += node->Metadata.Labels.size();
    taints += dynamic_cast<const Node&>(*node).Taints.size();
    cache.push_back(std::move(node));
  }
  parser = simdjson::dom::parser();  // its buffers are not part of the cache
  const std::size_t after = HeapInUse();
  std::printf("decoded nodes: %d, JSON %.0f bytes/node, %.1f labels and %.1f taints per node\n", n,
              static_cast<double>(json_bytes) / n, static_cast<double>(labels) / n,
              static_cast<double>(taints) / n);
  std::printf("heap in use for the cache: %.1f MB, %.0f bytes/node\n",
              static_cast<double>(after - before) / 1e6, static_cast<double>(after - before) / n);
}

void InformerRss(int n, int page_size, int port) {
  const std::string kubeconfig = "/tmp/node_cache_memory." + std::to_string(getpid()) + ".yaml";
  {
    std::ofstream out(kubeconfig);
    out << "apiVersion: v1\nkind: Config\nclusters:\n- name: t\n  cluster:\n    server: "
           "http://127.0.0.1:"
        << port
        << "\ncontexts:\n- name: t\n  context: {cluster: t, user: t}\ncurrent-context: t\n"
           "users:\n- name: t\n  user: {}\n";
  }
  const long baseline = StatusKb("VmRSS");
  auto client = NewClientFromKubeconfig(kubeconfig, RealEnv()).value();
  std::remove(kubeconfig.c_str());
  std::shared_ptr<SharedInformer> informer =
      NewNodeInformer(client, std::chrono::milliseconds(0), log::Logger::Discard(), RealEnv(),
                      {.page_size = page_size});
  std::atomic<int> adds{0};
  informer->AddEventHandler({[&](const ObjectPtr&) { ++adds; }, nullptr, nullptr, nullptr});
  StopSignal stop;
  const auto start = std::chrono::steady_clock::now();
  std::thread runner([&] { informer->Run(stop); });
  WaitForCacheSync(stop, [&] { return informer->HasSynced(); });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long synced = StatusKb("VmRSS");
  const long peak = StatusKb("VmHWM");
  malloc_trim(0);
  const long trimmed = StatusKb("VmRSS");
  std::printf("informer: %d nodes listed in pages of %d and delivered in %.2f s\n", adds.load(),
              page_size, seconds);
  std::printf("RSS: before %.1f MB, synced %.1f MB (peak %.1f MB), after malloc_trim %.1f MB\n",
              baseline / 1024.0, synced / 1024.0, peak / 1024.0, trimmed / 1024.0);
  std::printf("RSS per cached node: %.0f bytes\n", (trimmed - baseline) * 1024.0 / n);
  stop.Close();
  runner.join();
}

int Main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int page_size = argc > 2 ? std::atoi(argv[2]) : 500;
  if (pid_t child = fork(); child == 0) {
    DecodedNodes(n);
    std::fflush(stdout);
    _exit(0);
  } else {
    waitpid(child, nullptr, 0);
  }
  // The server in a process of its own, so its memory is not counted.
  int to_parent[2], to_server[2];
  if (pipe(to_parent) != 0 || pipe(to_server) != 0) return 1;
  if (pid_t server = fork(); server == 0) {
    close(to_server[1]);
    testing::KubeServer kube;
    kube.CreateNodes(n, "node-");
    const int port = kube.Port();
    if (write(to_parent[1], &port, sizeof port) != sizeof port) _exit(1);
    char done;
    (void)!read(to_server[0], &done, 1);  // until the parent closes its end
    kube.Stop();
    _exit(0);
  } else {
    close(to_server[0]);
    int port = 0;
    if (read(to_parent[0], &port, sizeof port) != sizeof port) return 1;
    InformerRss(n, page_size, port);
    std::fflush(stdout);
    close(to_server[1]);
    waitpid(server, nullptr, 0);
  }
  return 0;
}

}  // namespace
}  // namespace norvane::kube

int main(int argc, char** argv) {
  norvane::TuneMalloc();  // as the daemon does
  return norvane::kube::Main(argc, argv);
}
