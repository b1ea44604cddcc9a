#pragma once

#include <string>

#include "base/result.h"
#include "env/env.h"

namespace norvane::file {

// The cluster identity record of /etc/kubernetes/cluster-info.yaml.
struct ClusterInfo {
  std::string ClusterID;
  std::string Region;
  std::string Zones;
};

// Reads /etc/kubernetes/cluster-info.yaml through `env`.
Result<ClusterInfo> GetClusterInfo(Env& env);

// Reads the cluster identity file at path through `env`: a YAML mapping read leniently
// (unknown keys ignored, a missing or null key leaves its field empty); a field that is not a
// scalar fails.
Result<ClusterInfo> openClusterInfo(Env& env, const std::string& path);

}  // namespace norvane::file
