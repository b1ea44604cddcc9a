#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "env/env.h"
#include "handler/handler.h"
#include "handler/handler_metrics.h"
#include "handler/observer.h"
#include "handler/own_writes.h"
#include "kube/client.h"
#include "kube/objects.h"
#include "kube/parse.h"
#include "log/logger.h"
#include "manifests/repository.h"

namespace norvane::handler {

// What the persistent labels and taints handlers share: the desired state of their half
// (node group name -> Group), cached and read again from the store only by a pass that finds
// the last read, good or failed, strictly older than its interval on the wall clock of its Env. A
// refresh replaces the whole map, so a group taken from it stays valid after the lock is released.
template <typename Group>
class NodeStateHandler : public Handler {
 public:
  using State = std::map<std::string, Group>;

  NodeStateHandler(::norvane::log::Logger log, std::shared_ptr<kube::Client> cs,
                   std::chrono::seconds stateUpdateInterval, std::int64_t patch_attempts,
                   std::shared_ptr<manifests::Repository> manifestsRepo, std::shared_ptr<Env> env,
                   HandlerMetrics metrics = {}, Observers observers = {},
                   std::shared_ptr<OwnWrites> own_writes = nullptr)
      : log(std::move(log)),
        cs(std::move(cs)),
        stateUpdateInterval(stateUpdateInterval),
        patch_attempts_(patch_attempts),
        manifestsRepo(std::move(manifestsRepo)),
        env_(std::move(env)),
        metrics_(metrics),
        observers_(std::move(observers)),
        own_writes_(std::move(own_writes)) {}

  void ObjectDeleted(const kube::ObjectPtr&) override {}

 protected:
  // Keeps the server's answer to a write for the passes that run before the cache has it.
  void RememberWritten(const Result<std::string>& written) const {
    if (!written || !own_writes_) return;
    if (Result<std::shared_ptr<const kube::Node>> node = kube::ParseNode(*written)) {
      own_writes_->Remember(std::move(node).value());
    }
  }

  // Reads the store through `read` when the last read is too old. A failed read comes back
  // as "<failure>: <cause>" and keeps the cached state, and it is remembered for the interval:
  // the passes until then get the same error without reading (a refused document of
  // megabytes, read and decoded again for every node event, would cost more than the whole
  // reconciliation). No lock is held while the store is read.
  Status tryUpdateDesiredState(Result<State> (manifests::Repository::*read)(),
                               std::string_view failure) {
    Env::WallTime last_read;
    std::optional<Error> refused;
    {
      std::shared_lock lock(mutex);
      last_read = stateLastUpdatedAt;
      refused = state_read_error_;
    }
    if (env_->WallNow() - last_read <= stateUpdateInterval) {
      if (refused) return *refused;
      return OkStatus();
    }
    Result<State> fresh = ((*manifestsRepo).*read)();
    if (!fresh) {
      Count(metrics_.state_reads_error);
      Error error = Error::Wrap(failure, fresh.error());
      std::unique_lock lock(mutex);
      stateLastUpdatedAt = env_->WallNow();
      state_read_error_ = error;
      return error;
    }
    Count(metrics_.state_reads_ok);
    auto state = std::make_shared<const State>(std::move(fresh).value());
    if (!observers_.empty()) {
      std::map<std::string, std::size_t> nodes_by_group;
      for (const auto& [name, group] : *state) nodes_by_group[name] = group.Nodes.size();
      for (const auto& observer : observers_) observer->StateRead(kHalf, nodes_by_group);
    }
    std::unique_lock lock(mutex);
    stateLastUpdatedAt = env_->WallNow();
    state_read_error_.reset();
    if (metrics_.state_read_time != nullptr) {
      metrics_.state_read_time->Set(
          std::chrono::duration<double>(stateLastUpdatedAt.time_since_epoch()).count());
    }
    desiredState = std::move(state);
    return OkStatus();
  }

  // The first group (in name order) whose nodes name `node`, or null; its name goes to
  // `name` when given.
  std::shared_ptr<const Group> GroupOf(const std::string& node, std::string* name = nullptr) const {
    std::shared_lock lock(mutex);
    const auto* named = GroupNaming(*desiredState, node);
    if (named == nullptr) return nullptr;
    if (name != nullptr) *name = named->first;
    return std::shared_ptr<const Group>(desiredState, &named->second);
  }

  // Tells the observers of a change made to `node`, described by `summary` (none: no change).
  void Changed(const std::string& node, const std::string& group, std::string summary) const {
    if (summary.empty()) return;
    const NodeChange change{
        .node = node, .group = group, .half = kHalf, .summary = std::move(summary)};
    for (const auto& observer : observers_) observer->NodeChanged(change);
  }

  static constexpr Half kHalf =
      std::is_same_v<Group, NodegroupLabelsState> ? Half::kLabels : Half::kTaints;

  const ::norvane::log::Logger log;
  const std::shared_ptr<kube::Client> cs;
  const std::chrono::seconds stateUpdateInterval;
  const std::int64_t patch_attempts_;
  const std::shared_ptr<manifests::Repository> manifestsRepo;
  const std::shared_ptr<Env> env_;
  const HandlerMetrics metrics_;
  const Observers observers_;
  const std::shared_ptr<OwnWrites> own_writes_;

 private:
  mutable std::shared_mutex mutex;  // guards the three below
  std::shared_ptr<const State> desiredState = std::make_shared<const State>();
  Env::WallTime stateLastUpdatedAt{};  // of the last read, good or not; zero: the first pass reads
  std::optional<Error> state_read_error_;  // of the last read, when it failed
};

}  // namespace norvane::handler
