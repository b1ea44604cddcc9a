#include "manifestkeeper/manifest_keeper.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "kube/client.h"
#include "kube/kubectl.h"
#include "manifestkeeper/random_delay.h"

namespace norvane::manifestkeeper {
namespace {

constexpr std::chrono::seconds kFixedPeriod{120};

// The texts that tell the two stored-state steps apart.
struct StepTexts {
  std::string_view read_failure;
  std::string_view group_failure;  // formatted with the node group
  std::string_view node_failure;   // formatted with the node group and the node
  std::string_view some_failed;
  std::string_view all_applied;
};

constexpr StepTexts kLabelsStep = {
    "failed to apply labels: cannot get stored labels",
    "cannot apply labels for nodegroup={}",
    "cannot apply labels for nodegroup={}, node={}",
    "some of nodes failed to apply labels. check logs",
    "labels have been successfully applied",
};

constexpr StepTexts kTaintsStep = {
    "failed to apply taints: cannot get stored taints",
    "cannot apply taints for nodegroup={}",
    "cannot apply taints for nodegroup={}, node={}",
    "some of nodes failed to apply taints. check logs",
    "taints have been successfully applied",
};

// Puts each node group's stored state on each of its nodes: one worker thread per group, all
// at once, the nodes of a group one after another. A failed node, or a group whose worker
// cannot be started, is logged and the others go on.
template <typename GroupState, typename ApplyFn>
void ApplyStored(const log::Logger& log, const ThreadStarter& start_thread,
                 const Result<std::map<std::string, GroupState>>& stored, const StepTexts& texts,
                 const ApplyFn& apply) {
  if (!stored.ok()) {
    log.Error(texts.read_failure, stored.error());
    return;
  }
  std::atomic<bool> failed = false;
  std::atomic<bool> withheld = false;  // a write refused since this host no longer leads
  std::vector<std::thread> workers;
  workers.reserve(stored->size());
  for (const auto& [group, state] : *stored) {
    auto work = [&log, &texts, &apply, &failed, &withheld, &group, &state] {
      for (const auto& [node, unused] : state.Nodes) {
        if (Status s = apply(std::string(node), state); !s.ok()) {
          if (kube::IsNotLeader(s.error())) {
            withheld = true;
            continue;
          }
          failed = true;
          log.Error(fmt::format(fmt::runtime(texts.node_failure), group, node), s.error());
        }
      }
    };
    try {
      workers.push_back(start_thread(work));
    } catch (const std::system_error& e) {
      failed = true;
      log.Error(fmt::format(fmt::runtime(texts.group_failure), group),
                Error("cannot start a worker thread: " + e.code().message()));
    }
  }
  // Joining every worker is the wait for the step's completion count to reach zero.
  for (std::thread& worker : workers) worker.join();
  if (failed) {
    log.Error(texts.some_failed);
  } else if (!withheld) {
    log.Info(texts.all_applied);
  }
}

}  // namespace

ManifestKeeper::ManifestKeeper(log::Logger log, std::shared_ptr<manifests::Repository> repository,
                               bool apply_stored_state, ManifestsStep apply_manifests,
                               std::shared_ptr<Env> env, ThreadStarter start_thread,
                               KeeperMetrics metrics)
    : log_(std::move(log)),
      stop_(StopQueue{}),
      repository_(std::move(repository)),
      apply_stored_state_(apply_stored_state),
      apply_manifests_(std::move(apply_manifests)),
      env_(std::move(env)),
      start_thread_(std::move(start_thread)),
      metrics_(metrics) {}

std::thread ManifestKeeper::StartThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

void ManifestKeeper::Run() {
  const std::chrono::seconds delay = DrawDelay(*env_);
  log_.Info("delay for manifest-keeper", log::String("delay", std::to_string(delay.count())));
  const Env::Duration period = kFixedPeriod + delay;
  Env& env = *env_;

  std::unique_lock lock(mutex_);
  Env::MonoTime next_tick = env.MonoNow() + period;
  while (stop_) {
    while (!stop_->Ready() && env.MonoNow() < next_tick) {
      env.WaitUntil(lock, cv_, next_tick);
    }
    // A stop signal wins over a tick that is due at the same time.
    if (stop_->Ready()) {
      stop_.reset();
      break;
    }
    // Ticks that fell due during the last pass merge into this one; the next comes on the
    // period's grid after now.
    next_tick += period * ((env.MonoNow() - next_tick) / period + 1);
    lock.unlock();
    Pass();
    lock.lock();
  }
  lock.unlock();
  log_.Debug("manifest-keeper has stopped");
}

void ManifestKeeper::Stop() {
  {
    std::lock_guard lock(mutex_);
    // Run may already have taken the signal; a repeated Stop finds the queue closed.
    if (!stop_ || stop_->closed) return;
    ++stop_->signals;
    stop_->closed = true;
  }
  cv_.notify_all();
}

void ManifestKeeper::Cancel() {
  cancelled_.Close();
  Stop();
}

void ManifestKeeper::Pass() {
  const Env::MonoTime started = env_->MonoNow();
  const Status manifests = apply_manifests_(log_, cancelled_);
  if (!manifests.ok()) {
    // A cancelled step has said so itself; its failure is the cancel's doing.
    if (cancelled_.Closed()) return;
    log_.Error("failed to apply manifests", manifests.error());
  } else {
    log_.Info("all manifests have been successfully applied");
  }
  if (apply_stored_state_ && !cancelled_.Closed()) {
    applyStoredLabels();
    if (!cancelled_.Closed()) applyStoredTaints();
  }
  if (cancelled_.Closed()) return;
  metrics::Counter* result = manifests.ok() ? metrics_.passes_ok : metrics_.passes_error;
  if (result != nullptr) result->Inc();
  if (metrics_.last_pass_duration != nullptr) {
    metrics_.last_pass_duration->Set(
        std::chrono::duration<double>(env_->MonoNow() - started).count());
  }
  if (metrics_.last_pass_end_time != nullptr) {
    metrics_.last_pass_end_time->Set(
        std::chrono::duration<double>(env_->WallNow().time_since_epoch()).count());
  }
}

void ManifestKeeper::applyStoredLabels() {
  ApplyStored(log_, start_thread_, repository_->GetLabels(), kLabelsStep,
              [this](const std::string& node, const NodegroupLabelsState& state) {
                return repository_->ApplyLabels(node, state.Labels);
              });
}

void ManifestKeeper::applyStoredTaints() {
  ApplyStored(log_, start_thread_, repository_->GetTaints(), kTaintsStep,
              [this](const std::string& node, const NodegroupTaintsState& state) {
                return repository_->ApplyTaints(node, state.Taints);
              });
}

std::shared_ptr<ManifestKeeper> NewManifestKeeper(log::Logger log,
                                                  std::shared_ptr<manifests::Repository> repository,
                                                  const Options& options,
                                                  std::shared_ptr<Env> env) {
  const kube::ApplyOptions manifests = {
      .kubeconfig = options.kubeconfig,
      .manifests_dir = std::string(kAdditionalManifestsDir),
      .skipped_name_prefix = std::string(kSkippedManifestPrefix),
  };
  ManifestsStep apply_manifests = [env, manifests](const log::Logger& log, const StopSignal& stop) {
    return kube::CheckAndApplyK8sDir(log, *env, manifests, stop);
  };
  return std::make_shared<ManifestKeeper>(
      std::move(log), std::move(repository), options.apply_stored_state, std::move(apply_manifests),
      std::move(env), ManifestKeeper::StartThread, options.metrics);
}

}  // namespace norvane::manifestkeeper
