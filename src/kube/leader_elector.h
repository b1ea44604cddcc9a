#pragma once

// Leader election over a coordination.k8s.io/v1 Lease, with client-go's semantics: one
// holder at a time, written with the Lease's resourceVersion so a lost race is a 409;
// another holder's Lease is taken only when it has not changed for its whole lease duration,
// as measured by this host's monotonic clock, so skewed wall clocks cannot make two leaders.
//
// Stricter than client-go where it could let two hosts lead:
// - A Lease counts as this candidate's own only when it holds a renewTime this process wrote.
//   One that names this identity otherwise (a second process with the same identity, a Lease
//   handed over by hand) is another holder's: a leader steps down at once and says why, a
//   candidate waits out its duration.
// - A missing Lease ends a term at once, and is created only one lease duration after the
//   first 404, so a holder that has not seen the deletion yet has stopped by then; what was
//   observed of the deleted Lease is forgotten.
// Failed attempts are logged with the server's reason, each distinct one once a minute.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/stop_signal.h"
#include "env/env.h"
#include "kube/client.h"
#include "kube/elector.h"
#include "log/logger.h"
#include "log/pacer.h"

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

class LeaderElector final : public Elector {
 public:
  // The longest lease_duration taken: a Lease's duration is whole seconds in an int32, and a
  // longer one would leave a cluster without a leader for longer than anyone waits.
  static constexpr Env::Duration kLongestLeaseDuration = std::chrono::hours(1);
  // How long the release of the Lease at the end may take: a host cut off from the server
  // must still stop at once.
  static constexpr Env::Duration kReleaseTimeout = std::chrono::seconds(1);

  // Checks the options: names and identity set, durations positive, renew_deadline shorter
  // than lease_duration, retry_period shorter than renew_deadline, lease_duration at most
  // kLongestLeaseDuration. `client` must be owned by a shared_ptr.
  static Result<std::unique_ptr<LeaderElector>> New(std::shared_ptr<Client> client,
                                                    LeaderElectionOptions options,
                                                    LeaderCallbacks callbacks,
                                                    std::shared_ptr<Env> env, log::Logger logger);
  ~LeaderElector() override;
  LeaderElector(const LeaderElector&) = delete;
  LeaderElector& operator=(const LeaderElector&) = delete;

  // Campaigns, leads, and after losing the Lease campaigns again, until `stop` closes; then
  // stops leading and releases the Lease if it holds it. A request under way when `stop`
  // closes is aborted. Call once.
  void Run(const StopSignal& stop) override;

  // Whether this candidate acts as leader now. Safe from any thread.
  bool IsLeader() const { return is_leader_.load(); }

 private:
  struct Observed;
  enum class Attempt { kHeld, kHeldByOther, kFailed };

  LeaderElector(std::shared_ptr<Client> client, LeaderElectionOptions options,
                LeaderCallbacks callbacks, std::shared_ptr<Env> env, log::Logger logger);

  Attempt TryAcquireOrRenew(Client& client);
  // The Lease is missing: ends a term at once, and creates it once it has been missing for a
  // lease duration.
  Attempt Absent(Client& client, Env::MonoTime now);
  Attempt Create(Client& client, Env::MonoTime now);
  // Logs the failure of an attempt's `step`, paced; a canceled request is not a failure.
  Attempt Failed(std::string_view step, const Error& error);
  // Takes in a Lease as read or written; false when it is not a JSON object.
  bool Observe(const std::string& object_json, Env::MonoTime now);
  // Remembers the renewTime of a write that failed without an answer from the server.
  void NoteUnanswered(const Error& error, const std::string& renew_time);
  // Whether the Lease as observed names this identity with a renewTime this process wrote.
  bool OwnRecord() const;
  // A Lease that names this identity but that this process did not write is another's: a
  // leader steps down at once. Either way it is told.
  void StepDownIfNamedByAnother();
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
  const log::Logger logger_;
  const std::string path_;

  // Touched by the Run thread only.
  std::unique_ptr<Observed> observed_;
  std::string reported_leader_;
  // The renewTimes of this process's last write that went through, and of its last write that
  // got no answer: that one may still have landed.
  std::string written_renew_time_;
  std::string unanswered_renew_time_;
  std::optional<Env::MonoTime> absent_since_;  // the first 404 of the current run of them
  log::Pacer pacer_;

  std::mutex callback_mutex_;  // runs the callbacks one at a time, in order
  std::mutex mutex_;
  std::condition_variable cv_;
  bool leading_ = false;
  Env::MonoTime lead_deadline_;
  bool done_ = false;
  std::atomic<bool> is_leader_{false};
};

}  // namespace norvane::kube
