/*
 * Competes for leadership by reading and writing a Kubernetes Lease. Run repeats rounds of get,
 * decide and put, while a watchdog thread ends leadership at its deadline even if a request hangs.
 * Expiry is judged by how long the Lease's spec has stayed unchanged on the local monotonic clock,
 * so the clocks of different machines need not agree. Callbacks run under callback_mutex_, which
 * is taken before mutex_; mutex_ guards the leading state and the deadline that both threads use.
 */
#include "kube/leader_elector.h"

#include <fmt/format.h>
#include <time.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/strings.h"

namespace norvane::kube {
namespace {

using nlohmann::json;

// Candidates wait between 80% and 100% of retry_period, so they spread out yet a released
// Lease is taken within one retry_period.
constexpr double kJitter = 0.2;

// The Lease's spec fields, read leniently: a hand-edited Lease may miss any of them.
struct LeaseRecord {
  std::string holder_identity;
  std::int64_t lease_duration_seconds = 0;  // 0 when absent or not positive
  json acquire_time;                        // as stored; null when absent
  std::string renew_time;                   // as stored; empty when absent or not a text
  std::int64_t lease_transitions = 0;
};

// A missing field or one of the wrong type keeps its default. A duration of "15" as text or of -5
// gives 0, which OthersLeaseRunning replaces with the configured lease_duration.
LeaseRecord ReadRecord(const json& spec) {
  LeaseRecord record;
  if (!spec.is_object()) return record;
  auto holder = spec.find("holderIdentity");
  if (holder != spec.end() && holder->is_string()) {
    record.holder_identity = holder->get<std::string>();
  }
  auto duration = spec.find("leaseDurationSeconds");
  if (duration != spec.end() && duration->is_number_integer() && *duration > 0) {
    record.lease_duration_seconds = duration->get<std::int64_t>();
  }
  auto acquired = spec.find("acquireTime");
  if (acquired != spec.end()) record.acquire_time = *acquired;
  auto renewed = spec.find("renewTime");
  if (renewed != spec.end() && renewed->is_string())
    record.renew_time = renewed->get<std::string>();
  auto transitions = spec.find("leaseTransitions");
  if (transitions != spec.end() && transitions->is_number_integer() && *transitions > 0) {
    record.lease_transitions = transitions->get<std::int64_t>();
  }
  return record;
}

// RFC 3339 with microseconds in UTC, as the API server writes a MicroTime.
std::string MicroTime(Env::WallTime time) {
  // Rounding down twice leaves a remainder of 0 to 999999, padded to six digits: 1.5 s after the
  // epoch gives "1970-01-01T00:00:01.500000Z".
  const auto micros = std::chrono::floor<std::chrono::microseconds>(time);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
  const time_t t = std::chrono::system_clock::to_time_t(seconds);
  struct tm utc {};
  gmtime_r(&t, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:06}Z", text, (micros - seconds).count());
}

// Rounds up, so the Lease never states less than the configured time: 1500 ms gives 2, and 1 ms
// gives 1 rather than 0, which ReadRecord treats as absent.
std::int64_t WholeSeconds(Env::Duration duration) {
  return std::chrono::ceil<std::chrono::seconds>(duration).count();
}

// Invalid UTF-8, for example in an identity, is replaced; the library's default would throw.
std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Each distinct failure is told once a minute while it lasts.
constexpr auto kFailureLogPeriod = std::chrono::minutes(1);

}  // namespace

// The Lease as last seen: the object, its record, and when the record last changed.
struct LeaderElector::Observed {
  // Kept whole, because writes start from a copy: unknown fields survive, and the resourceVersion
  // lets the API server refuse a write based on an outdated read.
  json object;
  std::string spec;  // the spec as text, to notice any change
  LeaseRecord record;
  Env::MonoTime changed;
};

Result<std::unique_ptr<LeaderElector>> LeaderElector::New(std::shared_ptr<Client> client,
                                                          LeaderElectionOptions options,
                                                          LeaderCallbacks callbacks,
                                                          std::shared_ptr<Env> env,
                                                          log::Logger logger) {
  auto invalid = [](std::string_view why) {
    return Error(fmt::format("leader election: {}", why));
  };
  if (options.lease_namespace.empty()) return invalid("lease namespace is empty");
  if (options.lease_name.empty()) return invalid("lease name is empty");
  if (options.identity.empty()) return invalid("identity is empty");
  if (options.lease_duration <= Env::Duration::zero() ||
      options.renew_deadline <= Env::Duration::zero() ||
      options.retry_period <= Env::Duration::zero()) {
    return invalid("lease_duration, renew_deadline and retry_period must be positive");
  }
  // A leader that cannot renew has to stop before the others may consider its Lease expired. For
  // example, 10 s against 15 s leaves a margin of 5 s.
  if (options.renew_deadline >= options.lease_duration) {
    return invalid("renew_deadline must be shorter than lease_duration");
  }
  // Leaves time to start another attempt before the deadline when one fails quickly.
  if (options.retry_period >= options.renew_deadline) {
    return invalid("retry_period must be shorter than renew_deadline");
  }
  if (options.lease_duration > kLongestLeaseDuration) {
    return invalid(
        fmt::format("lease_duration must be at most {} s", WholeSeconds(kLongestLeaseDuration)));
  }
  return std::unique_ptr<LeaderElector>(new LeaderElector(std::move(client), std::move(options),
                                                          std::move(callbacks), std::move(env),
                                                          std::move(logger)));
}

LeaderElector::LeaderElector(std::shared_ptr<Client> client, LeaderElectionOptions options,
                             LeaderCallbacks callbacks, std::shared_ptr<Env> env,
                             log::Logger logger)
    : client_(std::move(client)),
      options_(std::move(options)),
      callbacks_(std::move(callbacks)),
      env_(std::move(env)),
      logger_(std::move(logger).With("lease", options_.lease_namespace + "/" + options_.lease_name,
                                     "identity", options_.identity)),
      path_("/apis/coordination.k8s.io/v1/namespaces/" +
            EscapePathSegment(options_.lease_namespace) + "/leases/" +
            EscapePathSegment(options_.lease_name)),
      pacer_(kFailureLogPeriod) {}

// Defined here because destroying observed_ needs the complete type Observed.
LeaderElector::~LeaderElector() = default;

void LeaderElector::Run(const StopSignal& stop) {
  std::thread watchdog([this] { WatchDeadline(); });
  const std::shared_ptr<Client> client = client_->CancelledBy(stop);
  while (!stop.Closed()) {
    // Taken before the request, because the others may see the renewal as soon as the server
    // stores it. With a start at 100 s, a renew_deadline of 10 s and an answer at 103 s,
    // leadership lasts until 110 s, not 113 s.
    const Env::MonoTime start = env_->MonoNow();
    switch (TryAcquireOrRenew(*client)) {
      case Attempt::kHeld:
        Renewed(start + options_.renew_deadline);
        break;
      case Attempt::kHeldByOther:
        StopLeading(/*only_if_late=*/false);
        break;
      case Attempt::kFailed:
        // A failed attempt does not end leadership by itself; later rounds may still renew before
        // the deadline.
        StopLeading(/*only_if_late=*/true);
        break;
    }
    Env::Duration wait = options_.retry_period;
    if (!IsLeader()) {
      // With a retry_period of 2 s and a random fraction of 0.5, the wait is 2 * (1 - 0.1) = 1.8
      // s. A leader waits the full period.
      wait = std::chrono::duration_cast<Env::Duration>(wait *
                                                       (1.0 - kJitter * env_->RandomFraction()));
    }
    if (env_->WaitFor(stop, wait)) break;
  }
  // on_stopped_leading returns before Release frees the Lease, so no successor is let in early
  // while that callback still runs.
  StopLeading(/*only_if_late=*/false);
  Release();
  {
    std::lock_guard lock(mutex_);
    // Set under mutex_, so the watchdog cannot miss it between testing done_ and starting to wait.
    done_ = true;
  }
  cv_.notify_all();
  watchdog.join();
}

LeaderElector::Attempt LeaderElector::TryAcquireOrRenew(Client& client) {
  Result<std::string> got = client.Get(path_);
  const Env::MonoTime now = env_->MonoNow();
  if (!got.ok()) {
    if (got.error().http_status() == 404) return Absent(client, now);
    return Failed("get", got.error());
  }
  absent_since_.reset();
  if (!Observe(*got, now)) return Failed("get", Error("the Lease is not a JSON object"));
  // Has to come before the next check, which would only report the Lease as held by another and
  // skip the message about the shared identity.
  StepDownIfNamedByAnother();
  if (OthersLeaseRunning(now)) return Attempt::kHeldByOther;

  const LeaseRecord& old = observed_->record;
  // Decided before anything is written. A renewal keeps acquireTime and leaseTransitions; a
  // takeover sets a new time and turns 4 transitions into 5.
  const bool renewal = OwnRecord();
  const std::string now_text = MicroTime(env_->WallNow());
  json lease = observed_->object;
  json& spec = lease["spec"];
  if (!spec.is_object()) spec = json::object();
  spec["holderIdentity"] = options_.identity;
  spec["leaseDurationSeconds"] = WholeSeconds(options_.lease_duration);
  spec["renewTime"] = now_text;
  spec["acquireTime"] = renewal && !old.acquire_time.is_null() ? old.acquire_time : json(now_text);
  spec["leaseTransitions"] = renewal ? old.lease_transitions : old.lease_transitions + 1;
  Result<std::string> put = client.Put(path_, Dump(lease));
  if (!put.ok()) {
    NoteUnanswered(put.error(), now_text);
    if (put.error().http_status() == 404) return Absent(client, env_->MonoNow());
    return Failed("update", put.error());
  }
  written_renew_time_ = now_text;
  // Release writes from this object later, so it needs the resourceVersion of the latest write.
  Observe(*put, env_->MonoNow());
  return Attempt::kHeld;
}

// Waits a full lease_duration from the first 404 before creating a new Lease, since a leader that
// has not noticed the deletion may still be leading. With a first 404 at 100 s and 15 s to wait,
// creation is tried from 115 s on.
LeaderElector::Attempt LeaderElector::Absent(Client& client, Env::MonoTime now) {
  if (IsLeader()) {
    logger_.Warn("the Lease was deleted, stopped leading");
    StopLeading(/*only_if_late=*/false);
  }
  // What a deleted Lease said, however long a duration it named, holds no more.
  observed_.reset();
  if (!absent_since_) absent_since_ = now;
  if (now < *absent_since_ + options_.lease_duration) return Attempt::kHeldByOther;
  return Create(client, now);
}

LeaderElector::Attempt LeaderElector::Create(Client& client, Env::MonoTime now) {
  const std::string now_text = MicroTime(env_->WallNow());
  const json lease = {
      {"apiVersion", "coordination.k8s.io/v1"},
      {"kind", "Lease"},
      {"metadata", {{"name", options_.lease_name}, {"namespace", options_.lease_namespace}}},
      {"spec",
       {{"holderIdentity", options_.identity},
        {"leaseDurationSeconds", WholeSeconds(options_.lease_duration)},
        {"acquireTime", now_text},
        {"renewTime", now_text},
        {"leaseTransitions", 0}}}};
  // Cutting at the last '/' turns ".../leases/name" into ".../leases", the path that takes a POST.
  // It relies on the escaped name containing no '/'.
  const std::string collection = path_.substr(0, path_.rfind('/'));
  Result<std::string> created = client.Post(collection, Dump(lease));
  if (!created.ok()) {
    NoteUnanswered(created.error(), now_text);
    return Failed("create", created.error());
  }
  written_renew_time_ = now_text;
  // A later deletion must start its own full wait.
  absent_since_.reset();
  Observe(*created, now);
  return Attempt::kHeld;
}

LeaderElector::Attempt LeaderElector::Failed(std::string_view step, const Error& error) {
  if (IsCanceled(error)) return Attempt::kFailed;  // stopping
  // Another candidate wrote first: the next attempt reads what it wrote.
  if (IsConflict(error)) {
    logger_.Debug("lost a race for the Lease", "error", error);
    return Attempt::kFailed;
  }
  const std::string text = fmt::format("{} the Lease: {}", step, error.message());
  if (std::optional<std::uint64_t> held_back = pacer_.Allow(text, env_->MonoNow())) {
    logger_.Error("failed to acquire or renew the Lease", "error", text, "repeats", *held_back);
  }
  return Attempt::kFailed;
}

// `changed` moves only when the spec differs, so a holder that stops renewing expires even if the
// metadata is edited. Returns false, leaving the last observation in place, when the text is not a
// JSON object.
bool LeaderElector::Observe(const std::string& object_json, Env::MonoTime now) {
  json object = json::parse(object_json, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return false;
  std::string spec = Dump(object.value("spec", json()));
  if (observed_ != nullptr && observed_->spec == spec) {
    observed_->object = std::move(object);  // a newer resourceVersion of the same record
    return true;
  }
  observed_ = std::make_unique<Observed>();
  observed_->record = ReadRecord(object.value("spec", json()));
  observed_->object = std::move(object);
  observed_->spec = std::move(spec);
  observed_->changed = now;
  const std::string& holder = observed_->record.holder_identity;
  if (!holder.empty() && holder != reported_leader_ && callbacks_.on_new_leader) {
    std::lock_guard callback(callback_mutex_);
    callbacks_.on_new_leader(holder);
  }
  // An empty holder is stored too, so the same leader is reported again when it returns after a
  // release.
  reported_leader_ = holder;
  return true;
}

void LeaderElector::NoteUnanswered(const Error& error, const std::string& renew_time) {
  // Without an answer the write may still have landed; with one, it did not.
  unanswered_renew_time_ = error.http_status() == 0 ? renew_time : std::string();
}

// The identity alone is not enough, as another process may use the same one; renewTime shows which
// process wrote the record. An empty renewTime is refused because it would match the empty text
// NoteUnanswered stores.
bool LeaderElector::OwnRecord() const {
  if (observed_ == nullptr) return false;
  const LeaseRecord& record = observed_->record;
  return record.holder_identity == options_.identity && !record.renew_time.empty() &&
         (record.renew_time == written_renew_time_ || record.renew_time == unanswered_renew_time_);
}

// Covers a record that names this identity with a renewTime this process did not write, such as
// one left by an earlier run.
void LeaderElector::StepDownIfNamedByAnother() {
  if (observed_ == nullptr || observed_->record.holder_identity != options_.identity ||
      OwnRecord()) {
    return;
  }
  const std::string& renew_time = observed_->record.renew_time;
  if (IsLeader()) {
    logger_.Error("the Lease was renewed by another process with this identity, stopped leading",
                  "renewTime", renew_time);
    StopLeading(/*only_if_late=*/false);
  } else if (pacer_.Allow("named by another", env_->MonoNow())) {
    logger_.Warn(
        "the Lease names this identity but this process did not write it; waiting "
        "for it to expire",
        "renewTime", renew_time);
  }
}

// An empty holder frees the Lease at once. Otherwise the time counts from the last change seen
// here: a change at 100 s with 15 s named blocks until 115 s, even if the holder was long gone at
// the first look.
bool LeaderElector::OthersLeaseRunning(Env::MonoTime now) const {
  if (observed_ == nullptr) return false;
  const LeaseRecord& record = observed_->record;
  if (record.holder_identity.empty() || OwnRecord()) return false;
  const Env::Duration duration = record.lease_duration_seconds > 0
                                     ? std::chrono::seconds(record.lease_duration_seconds)
                                     : options_.lease_duration;
  return now < observed_->changed + duration;
}

void LeaderElector::Release() {
  if (!OwnRecord()) return;
  const std::string now_text = MicroTime(env_->WallNow());
  json lease = observed_->object;
  json& spec = lease["spec"];
  spec["holderIdentity"] = "";
  spec["leaseDurationSeconds"] = 1;
  spec["acquireTime"] = now_text;
  spec["renewTime"] = now_text;
  spec["leaseTransitions"] = observed_->record.lease_transitions;
  // The resourceVersion stays, so a Lease someone else took meanwhile is left alone.
  StopSignal give_up;
  StopSignal done;
  // Run's own client is already cancelled by `stop`, so this last write gets a separate signal
  // that closes after kReleaseTimeout. Closing `done` wakes the timer early, so the join does not
  // wait out the timeout.
  std::thread timer([&] {
    if (!env_->WaitFor(done, kReleaseTimeout)) give_up.Close();
  });
  Result<std::string> put = client_->CancelledBy(give_up)->Put(path_, Dump(lease));
  done.Close();
  timer.join();
  if (put.ok()) {
    Observe(*put, env_->MonoNow());
  } else if (!IsConflict(put.error())) {
    logger_.Warn("failed to release the Lease; the others take it once it expires", "error",
                 put.error());
  }
}

// callback_mutex_ is held from the state change to the end of the callback, so the watchdog cannot
// run on_stopped_leading before on_started_leading has returned.
void LeaderElector::Renewed(Env::MonoTime deadline) {
  std::lock_guard callback(callback_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (env_->MonoNow() >= deadline) return;  // renewed too late to count
    lead_deadline_ = deadline;
    // A renewal only moves the deadline. The watchdog needs no wake-up: at the old deadline it
    // reads the new one and waits again.
    if (leading_) return;
    leading_ = true;
    is_leader_ = true;
  }
  cv_.notify_all();
  if (callbacks_.on_started_leading) callbacks_.on_started_leading();
}

// leading_ is cleared under the lock before the callback, so when both threads get here, one of
// them runs it and the other returns.
void LeaderElector::StopLeading(bool only_if_late) {
  std::lock_guard callback(callback_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (!leading_) return;
    // Tested again under the lock, because a renewal may have moved the deadline after the caller
    // looked.
    if (only_if_late && env_->MonoNow() < lead_deadline_) return;
    leading_ = false;
    is_leader_ = false;
  }
  if (callbacks_.on_stopped_leading) callbacks_.on_stopped_leading();
}

void LeaderElector::WatchDeadline() {
  std::unique_lock lock(mutex_);
  while (!done_) {
    if (leading_ && env_->MonoNow() >= lead_deadline_) {
      // StopLeading takes callback_mutex_ and then mutex_ itself, so calling it with mutex_ held
      // would deadlock.
      lock.unlock();
      StopLeading(/*only_if_late=*/true);
      lock.lock();
      continue;
    }
    // While not leading there is no deadline to watch; the hour is only an upper bound, as Renewed
    // and Run notify cv_ when something changes.
    const Env::MonoTime until = leading_ ? lead_deadline_ : env_->MonoNow() + std::chrono::hours(1);
    env_->WaitUntil(lock, cv_, until);
  }
}

}  // namespace norvane::kube
