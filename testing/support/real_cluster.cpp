/*
 * Looks up the kubeconfig path in the environment, treating an empty variable like an unset one.
 */
#include "support/real_cluster.h"

#include <cstdlib>

namespace norvane::testing {

std::optional<std::string> RealClusterKubeconfig() {
  const char* path = std::getenv("NORVANE_TEST_KUBECONFIG");
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::string(path);
}

}  // namespace norvane::testing
