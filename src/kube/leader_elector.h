#pragma once

// Leader election over a coordination.k8s.io/v1 Lease, with client-go's semantics: one
// holder at a time, written with the Lease's resourceVersion so a lost race is a 409;
// another holder's Lease is taken only when it has not changed for its whole lease duration,
// as measured by this host's monotonic clock, so skewed wall clocks cannot make two leaders.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "base/stop_signal.h"
#include "env/env.h"
#include "kube/client.h"

namespace norvane::kube {

struct LeaderElectionOptions {
  std::string lease_namespace;
  std::string lease_name;
  std::string identity;  // this candidate's name in the Lease's holderIdentity
  // How long others wait, from the last change they saw, before they take the Lease.
  // Written to the Lease in whole seconds (rounded up).
  Env::Duration lease_duration = std::chrono::seconds(15);
  // How long the leader keeps acting without a successful renewal.
  Env::Duration renew_deadline = std::chrono::seconds(10);
  // Time between attempts to acquire or renew.
  Env::Duration retry_period = std::chrono::seconds(2);
};

// Called on the elector's threads, one at a time; they should return promptly. Empty
// functions are skipped.
struct LeaderCallbacks {
  std::function<void()> on_started_leading;
  // Also called when the leader stops on its stop signal, before the Lease is released.
  std::function<void()> on_stopped_leading;
  // Each time the Lease is seen with a new non-empty holder (this candidate included).
  std::function<void(const std::string& identity)> on_new_leader;
};

class LeaderElector {
 public:
  // Checks the options: names and identity set, durations positive, renew_deadline shorter
  // than lease_duration and retry_period shorter than renew_deadline.
  static Result<std::unique_ptr<LeaderElector>> New(std::shared_ptr<Client> client,
                                                    LeaderElectionOptions options,
                                                    LeaderCallbacks callbacks,
                                                    std::shared_ptr<Env> env);
  ~LeaderElector();
  LeaderElector(const LeaderElector&) = delete;
  LeaderElector& operator=(const LeaderElector&) = delete;

  // Campaigns, leads, and after losing the Lease campaigns again, until `stop` closes; then
  // stops leading and releases the Lease if it holds it. Call once.
  void Run(const StopSignal& stop);

  // Whether this candidate acts as leader now. Safe from any thread.
  bool IsLeader() const { return is_leader_.load(); }

 private:
  struct Observed;
  enum class Attempt { kHeld, kHeldByOther, kFailed };

  LeaderElector(std::shared_ptr<Client> client, LeaderElectionOptions options,
                LeaderCallbacks callbacks, std::shared_ptr<Env> env);

  Attempt TryAcquireOrRenew();
  Attempt Create(Env::MonoTime now);
  // Takes in a Lease as read or written; false when it is not a JSON object.
  bool Observe(const std::string& object_json, Env::MonoTime now);
  bool OthersLeaseRunning(Env::MonoTime now) const;
  void Release();

  // Leading starts or continues until `deadline`, unless that has passed already.
  void Renewed(Env::MonoTime deadline);
  // Stops leading; with `only_if_late`, only when the renewal deadline has passed.
  void StopLeading(bool only_if_late);
  // Steps down at the renewal deadline even while a request hangs.
  void WatchDeadline();

  const std::shared_ptr<Client> client_;
  const LeaderElectionOptions options_;
  const LeaderCallbacks callbacks_;
  const std::shared_ptr<Env> env_;
  const std::string path_;

  // Touched by the Run thread only.
  std::unique_ptr<Observed> observed_;
  std::string reported_leader_;

  std::mutex callback_mutex_;  // runs the callbacks one at a time, in order
  std::mutex mutex_;
  std::condition_variable cv_;
  bool leading_ = false;
  Env::MonoTime lead_deadline_;
  bool done_ = false;
  std::atomic<bool> is_leader_{false};
};

}  // namespace norvane::kube
