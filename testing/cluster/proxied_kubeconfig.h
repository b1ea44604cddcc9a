#pragma once

#include <string>

#include "support/temp_dir.h"

namespace norvane::testing {

// The port of the API server of `kubeconfig`, which must be on 127.0.0.1 (where proxies
// listen).
int ServerPort(const std::string& kubeconfig);

// A copy of `kubeconfig`, written into `dir`, whose server is the proxy on 127.0.0.1:`port`
// in front of the real one.
std::string KubeconfigThrough(const std::string& kubeconfig, int port, const TempDir& dir);

}  // namespace norvane::testing
