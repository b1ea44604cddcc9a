#pragma once

#include <string>

#include "base/result.h"
#include "base/stop_signal.h"
#include "env/env.h"
#include "log/logger.h"

namespace norvane::kube {

// Where the manifests are, which kubeconfig kubectl uses, which file names are left alone.
struct ApplyOptions {
  std::string kubeconfig;
  std::string manifests_dir;
  // Files of "apply" whose names begin with it are skipped; empty skips none.
  std::string skipped_name_prefix;
};

// Submits the manifests with kubectl: the "create" subdirectory of `manifests_dir` in one
// `kubectl create`, then each file of its "apply" subdirectory in byte order of its name with
// one `kubectl apply` (subdirectories and names beginning with `skipped_name_prefix` are
// skipped). kubectl runs through `env` and gets every path as an argument of its own, never
// through a shell. A missing directory, an unlistable apply directory or a file that fails to
// apply ends the call with an error whose message is that of its log line; a failed create
// only logs a warning.
Status CheckAndApplyK8sDir(const log::Logger& log, Env& env, const ApplyOptions& options);

// The same, ended by `stop`: once it closes no further kubectl starts, a running one is ended
// (see Env::RunProgram), and the call returns an error logged at info, since whoever closed
// `stop` asked for the end.
Status CheckAndApplyK8sDir(const log::Logger& log, Env& env, const ApplyOptions& options,
                           const StopSignal& stop);

}  // namespace norvane::kube
