#include "nodes/service_keys.h"

#include <algorithm>
#include <array>

namespace norvane::nodes {
namespace {

constexpr std::array<std::string_view, 12> kServiceLabels = {
    "kubernetes.io/arch",
    "kubernetes.io/hostname",
    "kubernetes.io/os",
    "topology.kubernetes.io/region",
    "topology.kubernetes.io/zone",
    "node.kubernetes.io/instance-type",
    "topology.cinder.csi.openstack.org/zone",
    "beta.kubernetes.io/arch",
    "beta.kubernetes.io/instance-type",
    "beta.kubernetes.io/os",
    "failure-domain.beta.kubernetes.io/region",
    "failure-domain.beta.kubernetes.io/zone",
};

constexpr std::array<std::string_view, 12> kServiceTaintKeys = {
    // The node lifecycle controller's condition taints.
    "node.kubernetes.io/not-ready",
    "node.kubernetes.io/unreachable",
    "node.kubernetes.io/out-of-disk",
    "node.kubernetes.io/memory-pressure",
    "node.kubernetes.io/disk-pressure",
    "node.kubernetes.io/pid-pressure",
    "node.kubernetes.io/network-unavailable",
    "node.kubernetes.io/unschedulable",
    // The cloud provider's: the cloud controller waits for the first to initialise the node.
    "node.cloudprovider.kubernetes.io/uninitialized",
    "node.cloudprovider.kubernetes.io/shutdown",
    // The cluster autoscaler's: removing them races its deletion of the node.
    "ToBeDeletedByClusterAutoscaler",
    "DeletionCandidateOfClusterAutoscaler",
};

}  // namespace

bool IsServiceLabel(std::string_view key) {
  return std::find(kServiceLabels.begin(), kServiceLabels.end(), key) != kServiceLabels.end();
}

ServiceTaintKeys::ServiceTaintKeys(const std::vector<std::string>& configured)
    : keys_(kServiceTaintKeys.begin(), kServiceTaintKeys.end()) {
  keys_.insert(configured.begin(), configured.end());
}

}  // namespace norvane::nodes
