#pragma once

#include <optional>
#include <string>

namespace norvane::testing {

// The kubeconfig of the real Kubernetes API server tests may use (NORVANE_TEST_KUBECONFIG),
// or nullopt when none is given; such tests skip with kNoRealCluster.
std::optional<std::string> RealClusterKubeconfig();

inline constexpr char kNoRealCluster[] =
    "NORVANE_TEST_KUBECONFIG not set: no Kubernetes API server to test against";

}  // namespace norvane::testing
