#include "handler/node_patch.h"

#include <chrono>
#include <optional>

namespace norvane::handler {

namespace {
constexpr std::chrono::milliseconds kConflictPause{100};
}

Status patchNodeWithRetries(kube::Client& cs, const std::string& nodeName, kube::PatchType type,
                            std::string patch, std::int64_t attempts, const Clock& clock,
                            const ::norvane::log::Logger& log,
                            const ::norvane::log::Message& failure, const RebuildPatch& rebuild) {
  std::optional<Error> lastErr;
  for (std::int64_t attempt = 0; attempt < attempts; ++attempt) {
    Status sent = cs.PatchNode(nodeName, type, patch);
    if (sent) return OkStatus();
    log.Error(failure, sent.error());
    if (!kube::IsConflict(sent.error())) return sent;
    lastErr = sent.error();
    clock.Sleep(kConflictPause);
    if (rebuild && attempt + 1 < attempts) {
      Result<std::string> next = rebuild();
      if (!next) {
        log.Error(failure, next.error());
        return next.error();
      }
      patch = std::move(next).value();
    }
  }
  if (lastErr) return *lastErr;
  return OkStatus();
}

}  // namespace norvane::handler
