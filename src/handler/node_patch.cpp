#include "handler/node_patch.h"

#include <chrono>
#include <optional>

namespace norvane::handler {

namespace {
constexpr std::chrono::milliseconds kConflictPause{100};
}

Status PatchNodeWithRetries(kube::Client& cs, const std::string& node_name, kube::PatchType type,
                            std::string patch, std::int64_t attempts, Env& env,
                            const ::norvane::log::Logger& log,
                            const ::norvane::log::Message& failure, const RebuildPatch& rebuild,
                            const HandlerMetrics& metrics) {
  std::optional<Error> last_error;
  for (std::int64_t attempt = 0; attempt < attempts; ++attempt) {
    Status sent = cs.PatchNode(node_name, type, patch);
    if (sent) {
      Count(metrics.patches_ok);
      return OkStatus();
    }
    // A write withheld because this host no longer leads is no failure of the node.
    if (kube::IsNotLeader(sent.error())) return sent;
    log.Error(failure, sent.error());
    if (!kube::IsConflict(sent.error())) {
      Count(metrics.patches_error);
      return sent;
    }
    Count(metrics.patches_conflict);
    last_error = sent.error();
    env.SleepFor(kConflictPause);
    if (rebuild && attempt + 1 < attempts) {
      Result<std::string> next = rebuild();
      if (!next) {
        log.Error(failure, next.error());
        return next.error();
      }
      patch = std::move(next).value();
    }
  }
  if (last_error) return *last_error;
  return OkStatus();
}

}  // namespace norvane::handler
