#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "env/env.h"
#include "log/logger.h"

namespace norvane::kube {

// Where the control-plane host keeps its additional manifests.
inline constexpr std::string_view kAdditionalManifestsDir = "/etc/kubernetes/additional-manifests";

// Submits the additional manifests with kubectl and the administrator kubeconfig: the "create"
// subdirectory in one `kubectl create`, then each file of the "apply" subdirectory in byte
// order of its name with one `kubectl apply` (subdirectories and names beginning with
// "norvane" are skipped). kubectl gets every path as an argument of its own, never through a
// shell. A missing directory, an unlistable apply directory or a file that fails to apply
// ends the call with an error whose message is that of its log line; a failed create only
// logs a warning.
Status CheckAndApplyK8sDir(const log::Logger& log);

// The same over another manifests directory; the daemon uses kAdditionalManifestsDir.
Status CheckAndApplyK8sDir(const log::Logger& log, const std::string& manifests_dir);

// Where the manifests are, which kubeconfig kubectl uses, which file names are left alone.
struct ApplyOptions {
  std::string kubeconfig;
  std::string manifests_dir;
  std::string skipped_name_prefix;  // files of "apply" whose names begin with it are skipped
};

// The same with every input explicit; kubectl runs through `env`.
Status CheckAndApplyK8sDir(const log::Logger& log, Env& env, const ApplyOptions& options);

}  // namespace norvane::kube
