// A small local cluster for the demo: the Kubernetes test server with three Nodes in two
// node groups and the two desired-state ConfigMaps. Writes a kubeconfig for it, serves until
// SIGTERM or SIGINT, then prints every Node's labels and taints.

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "kube_server/kube_server.h"

namespace {

using nlohmann::json;

// One YAML text that the server keeps as opaque ConfigMap data; nothing in this program parses it.
// The Nodes stored in main differ from it at the start: worker-1 has tier=old where this says web,
// and worker-gpu-0 has a legacy label and no accelerator.
constexpr const char* kLabels = R"(gpu-pool:
  labels:
    accelerator: nvidia
    tier: batch
    legacy: _null
  nodes:
    worker-gpu-0:
web-pool:
  labels:
    tier: web
  nodes:
    worker-0:
    worker-1:
)";

// Lists one Node. The "stray" taint that worker-1 starts with does not appear here, nor does the
// not-ready taint of worker-gpu-0.
constexpr const char* kTaints = R"(gpu-pool:
  taints:
    - key: dedicated
      value: gpu
      effect: NoSchedule
  nodes:
    worker-gpu-0:
)";

json Node(const std::string& name, json labels, json taints) {
  return {{"apiVersion", "v1"},
          {"kind", "Node"},
          {"metadata", {{"name", name}, {"labels", std::move(labels)}}},
          {"spec", {{"taints", std::move(taints)}}}};
}

// The server files the object under its metadata, so its key becomes kube-system/ followed by the
// name.
json ConfigMap(const std::string& name, const std::string& document) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", "kube-system"}}},
          {"data", {{"config", document}}}};
}

void Print(const norvane::testing::KubeServer& server, const char* name) {
  const json node = server.Get("nodes", "", name).value_or(json::object());
  // The server drops an empty taint list when it stores a Node, so the default makes such a Node
  // print [].
  std::cout << name << "\n  labels: " << node["metadata"].value("labels", json::object()).dump()
            << "\n  taints: " << node["spec"].value("taints", json::array()).dump() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: demo_cluster KUBECONFIG\n";
    return 2;
  }
  // Threads inherit the signal mask. With both signals blocked in each of them, a signal stays
  // pending until sigwait takes it; otherwise its default action would end the process before the
  // second listing.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before the server's threads start

  norvane::testing::KubeServer server;
  const json os_labels = {{"kubernetes.io/os", "linux"}};
  server.Store("nodes", Node("worker-0", os_labels, json::array()));
  server.Store("nodes", Node("worker-1", {{"kubernetes.io/os", "linux"}, {"tier", "old"}},
                             json::array({{{"key", "stray"}, {"effect", "NoExecute"}}})));
  server.Store("nodes",
               Node("worker-gpu-0", {{"kubernetes.io/os", "linux"}, {"legacy", "yes"}},
                    json::array({{{"key", "node.kubernetes.io/not-ready"},
                                  {"effect", "NoSchedule"}}})));
  server.Store("configmaps", ConfigMap("norvane-labels", kLabels));
  server.Store("configmaps", ConfigMap("norvane-taints", kTaints));
  // Written after the objects are stored, so a client that waits for this file finds the cluster
  // complete.
  if (norvane::Status written = server.WriteKubeconfig(argv[1]); !written.ok()) {
    std::cerr << written.error().message() << "\n";
    return 1;
  }
  std::cout << "before:\n";
  for (const char* name : {"worker-0", "worker-1", "worker-gpu-0"}) Print(server, name);
  // Output to a pipe or file is buffered, and without the flush a reader could miss this part
  // during the wait.
  std::cout << std::flush;

  int received = 0;
  // The server's threads go on answering here, so the second listing shows what clients changed.
  sigwait(&stop_signals, &received);
  std::cout << "after:\n";
  for (const char* name : {"worker-0", "worker-1", "worker-gpu-0"}) Print(server, name);
  std::cout << std::flush;
  server.Stop();
  return 0;
}
