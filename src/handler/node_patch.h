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

// The node read again after a failed send: the document to send next, computed from it, and
// whether the node no longer holds what the failed document was computed from.
struct Refreshed {
  std::string patch;
  bool changed = false;
};
using RefreshPatch = std::function<Result<Refreshed>()>;

// Sends a patch of the named Node up to `attempts` times, each conflict followed by a 100 ms
// pause of `env` (the last one too). Without `refresh` the same document goes every time and
// only a conflict sends again. With `refresh` (a document whose precondition is a JSON Patch
// test) the node is read again after a conflict (unless no attempt is left) and after a 422,
// which is what a failed test gives: a 422 of a node that has not changed is the write's own
// fault and ends the attempts, otherwise the document made from the node as it is now goes
// next, without a pause: the node has just been read. A failed read ends the attempts. Every
// failure is logged at error level with `failure`, but a failed test only at info level: the
// cached copy lagged behind, which is expected. Returns the last error, or the Node as the
// server stored it after the write that went through. Each response is counted in `metrics`
// as ok, conflict (a failed test among them) or error.
Result<std::string> PatchNodeWithRetries(kube::Client& cs, const std::string& node_name,
                                         kube::PatchType type, std::string patch,
                                         std::int64_t attempts, Env& env,
                                         const ::norvane::log::Logger& log,
                                         const ::norvane::log::Message& failure,
                                         const RefreshPatch& refresh = nullptr,
                                         const HandlerMetrics& metrics = {});

}  // namespace norvane::handler
