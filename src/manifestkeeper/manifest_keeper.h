#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/result.h"
#include "config/config.h"
#include "kube/clock.h"
#include "kube/kubectl.h"
#include "log/logger.h"
#include "manifestkeeper/random_delay.h"
#include "manifests/repository.h"

namespace norvane::manifestkeeper {

// What the keeper takes from its surroundings; tests replace the clock, the random source and
// the manifests step, the daemon keeps these defaults.
struct Env {
  const kube::Clock* clock = &kube::RealClock();
  RandomSource random = OsRandom;
  // The additional-manifests step of a pass.
  std::function<Status(const log::Logger&)> applyManifests = [](const log::Logger& log) {
    return kube::CheckAndApplyK8sDir(log, *RealEnv(),
                                     {config::Config().Kubernetes.AdminConfigPath,
                                      "/etc/kubernetes/additional-manifests", "norvane"});
  };
  // Starts one node group's worker; throws std::system_error as std::thread does when the
  // system has no thread to give.
  std::function<std::thread(std::function<void()>)> startThread = [](std::function<void()> body) {
    return std::thread(std::move(body));
  };
};

// The periodic job that, every 120 to 179 seconds, submits the additional manifests and, with
// the "kv" storage, puts the stored labels and taints on every node the store lists.
class ManifestKeeper {
 public:
  ManifestKeeper(log::Logger log, std::shared_ptr<manifests::Repository> repository, Env env = {});
  ManifestKeeper(const ManifestKeeper&) = delete;
  ManifestKeeper& operator=(const ManifestKeeper&) = delete;

  // Blocks until stopped: waits one period, runs a pass, and so on. Call once, on a thread of
  // its own.
  void Run();

  // Asks the keeper to end. A pass in progress is finished first; Run then returns without a
  // further pass. Returns at once.
  void Stop();

 private:
  // The runner's one-place stop queue: Stop puts its signal in and closes it.
  struct StopQueue {
    int signals = 0;
    bool closed = false;
    // What Run takes as a stop signal: a signal in the queue, or the queue closed.
    bool ready() const { return signals > 0 || closed; }
  };

  void pass();
  void applyStoredLabels();
  void applyStoredTaints();

  const log::Logger log_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<StopQueue> stop_;  // guarded by mutex_; absent once Run has taken a signal
  const std::shared_ptr<manifests::Repository> repository_;
  const Env env_;
};

// Shared, since the thread that runs it is never joined and may outlive its builder.
std::shared_ptr<ManifestKeeper> NewManifestKeeper(
    log::Logger log, std::shared_ptr<manifests::Repository> repository);

}  // namespace norvane::manifestkeeper
