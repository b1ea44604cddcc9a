#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "env/env.h"
#include "handler/handler_metrics.h"
#include "kube/client.h"
#include "log/logger.h"

namespace norvane::handler {

// Makes the next document to send after a conflict (e.g. from the node read again).
using RebuildPatch = std::function<Result<std::string>()>;

// Sends a patch of the named Node up to `attempts` times: again only after a conflict, each
// conflict followed by a 100 ms pause of `env` (the last one too). The same document goes every
// time, or, with `rebuild`, the one it makes before each further send (its failure ends the
// attempts). Every failure is logged at error level with `failure`. Returns the last error,
// or success. Each response is counted in `metrics` as ok, conflict or error.
Status PatchNodeWithRetries(kube::Client& cs, const std::string& node_name, kube::PatchType type,
                            std::string patch, std::int64_t attempts, Env& env,
                            const ::norvane::log::Logger& log,
                            const ::norvane::log::Message& failure,
                            const RebuildPatch& rebuild = nullptr,
                            const HandlerMetrics& metrics = {});

}  // namespace norvane::handler
