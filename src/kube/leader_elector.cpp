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
  std::int64_t lease_transitions = 0;
};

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
  auto transitions = spec.find("leaseTransitions");
  if (transitions != spec.end() && transitions->is_number_integer() && *transitions > 0) {
    record.lease_transitions = transitions->get<std::int64_t>();
  }
  return record;
}

// RFC 3339 with microseconds in UTC, as the API server writes a MicroTime.
std::string MicroTime(Env::WallTime time) {
  const auto micros = std::chrono::floor<std::chrono::microseconds>(time);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
  const time_t t = std::chrono::system_clock::to_time_t(seconds);
  struct tm utc {};
  gmtime_r(&t, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:06}Z", text, (micros - seconds).count());
}

std::int64_t WholeSeconds(Env::Duration duration) {
  return std::chrono::ceil<std::chrono::seconds>(duration).count();
}

}  // namespace

// The Lease as last seen: the object, its record, and when the record last changed.
struct LeaderElector::Observed {
  json object;
  std::string spec;  // the spec as text, to notice any change
  LeaseRecord record;
  Env::MonoTime changed;
};

Result<std::unique_ptr<LeaderElector>> LeaderElector::New(std::shared_ptr<Client> client,
                                                          LeaderElectionOptions options,
                                                          LeaderCallbacks callbacks,
                                                          std::shared_ptr<Env> env) {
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
  if (options.renew_deadline >= options.lease_duration) {
    return invalid("renew_deadline must be shorter than lease_duration");
  }
  if (options.retry_period >= options.renew_deadline) {
    return invalid("retry_period must be shorter than renew_deadline");
  }
  return std::unique_ptr<LeaderElector>(new LeaderElector(std::move(client), std::move(options),
                                                          std::move(callbacks), std::move(env)));
}

LeaderElector::LeaderElector(std::shared_ptr<Client> client, LeaderElectionOptions options,
                             LeaderCallbacks callbacks, std::shared_ptr<Env> env)
    : client_(std::move(client)),
      options_(std::move(options)),
      callbacks_(std::move(callbacks)),
      env_(std::move(env)),
      path_("/apis/coordination.k8s.io/v1/namespaces/" +
            EscapePathSegment(options_.lease_namespace) + "/leases/" +
            EscapePathSegment(options_.lease_name)) {}

LeaderElector::~LeaderElector() = default;

void LeaderElector::Run(const StopSignal& stop) {
  std::thread watchdog([this] { WatchDeadline(); });
  while (!stop.closed()) {
    const Env::MonoTime start = env_->MonoNow();
    switch (TryAcquireOrRenew()) {
      case Attempt::kHeld:
        Renewed(start + options_.renew_deadline);
        break;
      case Attempt::kHeldByOther:
        StopLeading(/*only_if_late=*/false);
        break;
      case Attempt::kFailed:
        StopLeading(/*only_if_late=*/true);
        break;
    }
    Env::Duration wait = options_.retry_period;
    if (!IsLeader()) {
      wait = std::chrono::duration_cast<Env::Duration>(wait *
                                                       (1.0 - kJitter * env_->RandomFraction()));
    }
    if (env_->WaitFor(stop, wait)) break;
  }
  StopLeading(/*only_if_late=*/false);
  Release();
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
  watchdog.join();
}

LeaderElector::Attempt LeaderElector::TryAcquireOrRenew() {
  Result<std::string> got = client_->Get(path_);
  const Env::MonoTime now = env_->MonoNow();
  if (!got.ok()) {
    if (got.error().http_status() != 404) return Attempt::kFailed;
    // A Lease deleted under a holder: wait out what that holder was given.
    if (OthersLeaseRunning(now)) return Attempt::kHeldByOther;
    return Create(now);
  }
  if (!Observe(*got, now)) return Attempt::kFailed;
  if (OthersLeaseRunning(now)) return Attempt::kHeldByOther;

  const LeaseRecord& old = observed_->record;
  const bool renewal = old.holder_identity == options_.identity;
  const std::string now_text = MicroTime(env_->WallNow());
  json lease = observed_->object;
  json& spec = lease["spec"];
  if (!spec.is_object()) spec = json::object();
  spec["holderIdentity"] = options_.identity;
  spec["leaseDurationSeconds"] = WholeSeconds(options_.lease_duration);
  spec["renewTime"] = now_text;
  spec["acquireTime"] = renewal && !old.acquire_time.is_null() ? old.acquire_time : json(now_text);
  spec["leaseTransitions"] = renewal ? old.lease_transitions : old.lease_transitions + 1;
  Result<std::string> put =
      client_->Put(path_, lease.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!put.ok()) return Attempt::kFailed;
  Observe(*put, env_->MonoNow());
  return Attempt::kHeld;
}

LeaderElector::Attempt LeaderElector::Create(Env::MonoTime now) {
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
  const std::string collection = path_.substr(0, path_.rfind('/'));
  Result<std::string> created =
      client_->Post(collection, lease.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!created.ok()) return Attempt::kFailed;  // a 409: another candidate created it first
  Observe(*created, now);
  return Attempt::kHeld;
}

bool LeaderElector::Observe(const std::string& object_json, Env::MonoTime now) {
  json object = json::parse(object_json, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return false;
  std::string spec =
      object.value("spec", json()).dump(-1, ' ', false, json::error_handler_t::replace);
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
  reported_leader_ = holder;
  return true;
}

bool LeaderElector::OthersLeaseRunning(Env::MonoTime now) const {
  if (observed_ == nullptr) return false;
  const LeaseRecord& record = observed_->record;
  if (record.holder_identity.empty() || record.holder_identity == options_.identity) return false;
  const Env::Duration duration = record.lease_duration_seconds > 0
                                     ? std::chrono::seconds(record.lease_duration_seconds)
                                     : options_.lease_duration;
  return now < observed_->changed + duration;
}

void LeaderElector::Release() {
  if (observed_ == nullptr || observed_->record.holder_identity != options_.identity) return;
  const std::string now_text = MicroTime(env_->WallNow());
  json lease = observed_->object;
  json& spec = lease["spec"];
  spec["holderIdentity"] = "";
  spec["leaseDurationSeconds"] = 1;
  spec["acquireTime"] = now_text;
  spec["renewTime"] = now_text;
  spec["leaseTransitions"] = observed_->record.lease_transitions;
  // The resourceVersion stays, so a Lease someone else took meanwhile is left alone.
  Result<std::string> put =
      client_->Put(path_, lease.dump(-1, ' ', false, json::error_handler_t::replace));
  if (put.ok()) Observe(*put, env_->MonoNow());
}

void LeaderElector::Renewed(Env::MonoTime deadline) {
  std::lock_guard callback(callback_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (env_->MonoNow() >= deadline) return;  // renewed too late to count
    lead_deadline_ = deadline;
    if (leading_) return;
    leading_ = true;
    is_leader_ = true;
  }
  cv_.notify_all();
  if (callbacks_.on_started_leading) callbacks_.on_started_leading();
}

void LeaderElector::StopLeading(bool only_if_late) {
  std::lock_guard callback(callback_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (!leading_) return;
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
      lock.unlock();
      StopLeading(/*only_if_late=*/true);
      lock.lock();
      continue;
    }
    const Env::MonoTime until = leading_ ? lead_deadline_ : env_->MonoNow() + std::chrono::hours(1);
    env_->WaitUntil(lock, cv_, until);
  }
}

}  // namespace norvane::kube
