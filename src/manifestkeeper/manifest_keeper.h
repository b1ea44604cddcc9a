#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "base/stop_signal.h"
#include "env/env.h"
#include "log/logger.h"
#include "manifests/repository.h"
#include "metrics/metric.h"

namespace norvane::manifestkeeper {

// Where the control-plane host keeps its additional manifests, and the prefix of the files
// of its "apply" folder that are left alone.
inline constexpr std::string_view kAdditionalManifestsDir = "/etc/kubernetes/additional-manifests";
inline constexpr std::string_view kSkippedManifestPrefix = "norvane";

// What a pass measures; a null pointer is not measured.
struct KeeperMetrics {
  metrics::Counter* passes_ok = nullptr;         // passes whose manifests step succeeded
  metrics::Counter* passes_error = nullptr;      // the others
  metrics::Gauge* last_pass_duration = nullptr;  // seconds
  metrics::Gauge* last_pass_end_time = nullptr;  // wall time, seconds since the epoch
};

// What the runner decides for the keeper.
struct Options {
  std::string kubeconfig;           // what kubectl submits the manifests with
  bool apply_stored_state = false;  // also put the stored labels and taints on the nodes
  KeeperMetrics metrics{};
};

// The additional-manifests step of a pass; it ends early once the signal closes.
using ManifestsStep = std::function<Status(const log::Logger&, const StopSignal&)>;

// Starts one node group's worker; throws std::system_error as std::thread does when the
// system has no thread to give.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// The periodic job that, every 120 to 179 seconds, submits the additional manifests and, when
// told to, puts the stored labels and taints on every node the store lists.
class ManifestKeeper {
 public:
  ManifestKeeper(log::Logger log, std::shared_ptr<manifests::Repository> repository,
                 bool apply_stored_state, ManifestsStep apply_manifests, std::shared_ptr<Env> env,
                 ThreadStarter start_thread = StartThread, KeeperMetrics metrics = {});
  ManifestKeeper(const ManifestKeeper&) = delete;
  ManifestKeeper& operator=(const ManifestKeeper&) = delete;

  // Blocks until stopped: waits one period, runs a pass, and so on. Call once, on a thread of
  // its own.
  void Run();

  // Asks the keeper to end. A pass in progress is finished first; Run then returns without a
  // further pass. Returns at once.
  void Stop();

  // Stop, and a pass in progress ends early: its manifests step is told to stop (no kubectl
  // starts, a running one is ended) and its stored-state steps do not start. For work that
  // must not write any more, such as that of a term of leadership that has ended. Returns at
  // once.
  void Cancel();

  // A plain std::thread.
  static std::thread StartThread(std::function<void()> body);

 private:
  // The runner's one-place stop queue: Stop puts its signal in and closes it.
  struct StopQueue {
    int signals = 0;
    bool closed = false;
    // What Run takes as a stop signal: a signal in the queue, or the queue closed.
    bool Ready() const { return signals > 0 || closed; }
  };

  void Pass();
  void applyStoredLabels();
  void applyStoredTaints();

  const log::Logger log_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<StopQueue> stop_;  // guarded by mutex_; absent once Run has taken a signal
  StopSignal cancelled_;
  const std::shared_ptr<manifests::Repository> repository_;
  const bool apply_stored_state_;
  const ManifestsStep apply_manifests_;
  const std::shared_ptr<Env> env_;
  const ThreadStarter start_thread_;
  const KeeperMetrics metrics_;
};

// The daemon's keeper: its manifests step applies kAdditionalManifestsDir with kubectl and
// `options.kubeconfig`. Shared, since the thread that runs it is never joined and may outlive
// its builder.
std::shared_ptr<ManifestKeeper> NewManifestKeeper(log::Logger log,
                                                  std::shared_ptr<manifests::Repository> repository,
                                                  const Options& options, std::shared_ptr<Env> env);

}  // namespace norvane::manifestkeeper
