/*
 * Lets a test put a proxy in front of a cluster's API server. ServerPort gives the port of the
 * real server, and KubeconfigThrough writes a copy of the kubeconfig that points at the proxy's
 * port instead.
 */
#include "cluster/proxied_kubeconfig.h"

#include <gtest/gtest.h>

#include "kube/kubeconfig.h"

namespace norvane::testing {

int ServerPort(const std::string& kubeconfig) {
  auto config = kube::LoadKubeconfig(kubeconfig);
  EXPECT_TRUE(config.ok());
  const std::string server = config.ok() ? config->Server : "https://127.0.0.1:0";
  const auto colon = server.rfind(':');
  EXPECT_EQ(server.substr(0, colon), "https://127.0.0.1");
  return std::stoi(server.substr(colon + 1));
}

std::string KubeconfigThrough(const std::string& kubeconfig, int port, const TempDir& dir) {
  auto config = kube::LoadKubeconfig(kubeconfig);
  EXPECT_TRUE(config.ok());
  std::string text = ReadFile(kubeconfig);
  const std::string server = config.ok() ? config->Server : "";
  const auto at = text.find(server);
  EXPECT_TRUE(!server.empty() && at != std::string::npos) << server;
  if (at != std::string::npos) {
    text.replace(at, server.size(), "https://127.0.0.1:" + std::to_string(port));
  }
  return dir.Write("kubeconfig-proxy-" + std::to_string(port), text);
}

}  // namespace norvane::testing
