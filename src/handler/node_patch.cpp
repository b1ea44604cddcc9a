/*
 * Sends a node patch in a loop and decides after each failed answer whether another send can help.
 * Two things pass from one round to the next: the document, which a refresh may replace, and the
 * last error, which is returned once the attempts run out. Other failures leave the loop at once.
 */
#include "handler/node_patch.h"

#include <chrono>
#include <optional>

namespace norvane::handler {

namespace {
constexpr std::chrono::milliseconds kConflictPause{100};
constexpr int kUnprocessable = 422;
}  // namespace

Result<std::string> PatchNodeWithRetries(kube::Client& cs, const std::string& node_name,
                                         kube::PatchType type, std::string patch,
                                         std::int64_t attempts, Env& env,
                                         const ::norvane::log::Logger& log,
                                         const ::norvane::log::Message& failure,
                                         const RefreshPatch& refresh,
                                         const HandlerMetrics& metrics) {
  std::optional<Error> last_error;
  for (std::int64_t attempt = 0; attempt < attempts; ++attempt) {
    Result<std::string> sent = cs.PatchNodeRead(node_name, type, patch);
    if (sent) {
      Count(metrics.patches_ok);
      return sent;
    }
    // A write withheld because this host no longer leads is no failure of the node.
    if (kube::IsNotLeader(sent.error())) return sent.error();
    const bool conflict = kube::IsConflict(sent.error());
    const bool maybe_stale = refresh && sent.error().http_status() == kUnprocessable;
    if (!conflict && !maybe_stale) {
      log.Error(failure, sent.error());
      Count(metrics.patches_error);
      return sent.error();
    }
    if (conflict) {
      log.Error(failure, sent.error());
      Count(metrics.patches_conflict);
      last_error = sent.error();
      env.SleepFor(kConflictPause);
      // On the last attempt a fresh document would go unused, so the read is skipped: three
      // conflicts in three attempts cost three pauses but only two reads.
      if (!refresh || attempt + 1 >= attempts) continue;
    }
    Result<Refreshed> next = refresh();
    if (!next) {
      log.Error(failure, next.error());
      return next.error();
    }
    // The changed flag matters only for a 422; after a conflict the new document is taken whatever
    // the flag says.
    if (maybe_stale) {
      if (!next->changed) {
        log.Error(failure, sent.error());
        Count(metrics.patches_error);
        return sent.error();
      }
      // The precondition did its work: no failure of the write, which goes again at once.
      last_error = Error::Wrap("the node changed since it was read", sent.error());
      log.Info("node changed since it was read, sending again", "node", node_name);
      Count(metrics.patches_conflict);
    }
    patch = std::move(next->patch);
  }
  // Set when the last attempt still met a conflict or a stale node. Unset here means that attempts
  // was zero or negative, so nothing was sent.
  if (last_error) return *last_error;
  return Error("no attempt to patch the node was allowed");
}

}  // namespace norvane::handler
