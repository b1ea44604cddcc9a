#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "base/result.h"
#include "base/stop_signal.h"
#include "env/env.h"
#include "kube/client.h"
#include "kube/informer.h"
#include "kube/internal/decode.h"
#include "kube/internal/processor.h"
#include "kube/internal/thread_safe_store.h"
#include "log/logger.h"

namespace norvane::kube::internal {

// Keeps a store in line with one collection of the API server: lists it in pages, then
// watches from the list's resourceVersion with bookmarks; watches again when a watch ends,
// lists again on 410 Gone, backs off after failures, and gives up a watch that stays silent
// for longer than the options allow. Every change goes through the store to `processor`.
class Reflector {
 public:
  Reflector(std::shared_ptr<Client> client, std::string path, ObjectDecoder decode,
            InformerOptions options, log::Logger log, std::shared_ptr<Env> env,
            std::shared_ptr<ThreadSafeStore> store, std::shared_ptr<Processor> processor);

  // Lists and watches until Stop. Call on a thread of its own.
  void Run();
  // Ends Run soon: a waiting back-off and an open watch end at once; a list request in
  // flight is left to finish.
  void Stop();

 private:
  // How one watch ended.
  enum class WatchEnd { kEnded, kExpired, kFailed, kStopped };

  // `answered` tells a failure the server answered from one it did not (no connection, no
  // HTTP status in time), which is retried sooner.
  Status ListAndReplace(bool& answered);
  WatchEnd Watch(std::optional<Error>& failure, bool& answered);
  Status HandleWatchLine(std::string_view line, simdjson::dom::parser& parser, bool& expired);
  bool Stopping() const { return stop_.Closed(); }
  // Waits `d` unless stopping.
  void Sleep(std::chrono::milliseconds d) { env_->WaitFor(stop_, d); }

  const std::shared_ptr<Client> client_;
  const std::string path_;
  const ObjectDecoder decode_;
  const InformerOptions options_;
  const log::Logger log_;
  const std::shared_ptr<Env> env_;
  const std::shared_ptr<ThreadSafeStore> store_;
  const std::shared_ptr<Processor> processor_;

  std::string resource_version_;  // the last seen
  bool list_delivered_ = false;   // the synced marker was queued

  StopSignal stop_;
  std::mutex watch_mutex_;
  std::shared_ptr<StopSignal> current_watch_;  // closed to abandon the open watch
};

}  // namespace norvane::kube::internal
