// The elector against the real API server of NORVANE_TEST_KUBECONFIG, with time on the fake
// environment: each scene owns one Lease, plays the other hosts by writing it, and moves the
// clocks one retry period at a time.

#include "kube/leader_elector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fake_env/fake_env.h"
#include "kube/kubeconfig.h"
#include "kube/rest_client.h"
#include "support/log_capture.h"
#include "support/real_cluster.h"
#include "tcp_proxy/tcp_proxy.h"

namespace norvane::kube {
namespace {

using nlohmann::json;
using norvane::testing::FakeEnv;
using namespace std::chrono_literals;

constexpr char kNamespace[] = "kube-system";
constexpr auto kRetry = 2s;
// Steps of kRetry before a Lease left alone for the default 15 s is taken: 2 × 8 = 16 s.
constexpr int kStepsToExpiry = 8;
// The fake environment starts at 2026-12-01T00:00:00Z.
constexpr char kStart[] = "2026-12-01T00:00:00.000000Z";

// Waits in real time for what another thread does at once (never for a period of the
// elector's: those pass on the fake clock).
bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 10000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

// Forwards to a real client. Counts GETs, since every attempt of the elector starts with one,
// and can run something just before the next write goes out.
class WatchedClient : public Client {
 public:
  explicit WatchedClient(std::shared_ptr<Client> inner) : inner_(std::move(inner)) {}

  Result<std::string> Get(std::string_view path) override {
    ++gets_;
    return inner_->Get(path);
  }
  Result<std::string> Patch(std::string_view path, PatchType type, std::string_view body) override {
    return inner_->Patch(path, type, body);
  }
  Result<std::string> Put(std::string_view path, std::string_view body) override {
    BeforeWrite();
    return Record(inner_->Put(path, body));
  }
  Result<std::string> Post(std::string_view path, std::string_view body) override {
    BeforeWrite();
    return Record(inner_->Post(path, body));
  }
  Status Watch(std::string_view path, const std::function<void(std::string_view)>& on_line,
               const StopSignal& stop) override {
    return inner_->Watch(path, on_line, stop);
  }

  int Gets() const { return gets_.load(); }
  // The HTTP status of the last write that failed; 0 when none did.
  int LastWriteError() const { return last_write_error_.load(); }
  void RunBeforeNextWrite(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    before_write_ = std::move(action);
  }

 private:
  void BeforeWrite() {
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      action = std::exchange(before_write_, nullptr);
    }
    if (action) action();
  }
  Result<std::string> Record(Result<std::string> result) {
    if (!result.ok()) last_write_error_ = result.error().http_status();
    return result;
  }

  const std::shared_ptr<Client> inner_;
  std::atomic<int> gets_{0};
  std::atomic<int> last_write_error_{0};
  std::mutex mutex_;
  std::function<void()> before_write_;
};

// One host: an elector on its own thread, its callbacks written down as events, its log kept.
class Candidate {
 public:
  Candidate(std::string identity, std::shared_ptr<Client> client, const std::string& lease_name,
            std::shared_ptr<FakeEnv> env, const std::string& lease_namespace = kNamespace)
      : identity_(std::move(identity)), client_(std::make_shared<WatchedClient>(client)) {
    LeaderCallbacks callbacks{
        .on_started_leading = [this] { Record("started"); },
        .on_stopped_leading = [this] { Record("stopped"); },
        .on_new_leader = [this](const std::string& id) { Record("leader " + id); },
    };
    auto elector = LeaderElector::New(
        client_,
        {.lease_namespace = lease_namespace, .lease_name = lease_name, .identity = identity_},
        std::move(callbacks), std::move(env), log_.Logger());
    EXPECT_TRUE(elector.ok()) << elector.error().message();
    if (elector.ok()) elector_ = std::move(*elector);
  }
  ~Candidate() { Stop(); }

  void Start() {
    thread_ = std::thread([this] { elector_->Run(stop_); });
  }
  void Stop() {
    stop_.Close();
    if (thread_.joinable()) thread_.join();
  }
  bool Running() const { return thread_.joinable(); }

  const std::string& Identity() const { return identity_; }
  bool IsLeader() const { return elector_->IsLeader(); }
  WatchedClient& Client() { return *client_; }
  // The log lines with message `msg`.
  std::vector<json> Logged(const std::string& msg) const { return log_.WithMessage(msg); }

  // The events since the last call.
  std::vector<std::string> TakeEvents() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  // Runs on the elector's thread at each event.
  std::function<void(const std::string&)> on_event;

 private:
  void Record(const std::string& event) {
    if (on_event) on_event(event);
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }

  const std::string identity_;
  const std::shared_ptr<WatchedClient> client_;
  norvane::testing::LogCapture log_;
  std::unique_ptr<LeaderElector> elector_;
  StopSignal stop_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

using Events = std::vector<std::string>;

class LeaderElectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto kubeconfig = norvane::testing::RealClusterKubeconfig();
    if (!kubeconfig) GTEST_SKIP() << norvane::testing::kNoRealCluster;
    auto config = LoadKubeconfig(*kubeconfig);
    ASSERT_TRUE(config.ok()) << config.error().message();
    config_ = *config;
    client_ = Build(config_);
    ASSERT_NE(client_, nullptr);
  }

  void TearDown() override {
    candidates_.clear();
    for (const std::string& name : leases_) {
      const Status status = client_->Delete(Collection() + "/" + name);
      EXPECT_TRUE(status.ok() || status.error().http_status() == 404)
          << name << ": " << status.error().message();
    }
  }

  static std::shared_ptr<RestClient> Build(const RestConfig& config) {
    auto client = RestClient::New(config, RealEnv());
    if (!client.ok()) ADD_FAILURE() << client.error().message();
    return client.ok() ? *client : nullptr;
  }

  // A proxy in front of the server, and a client whose connections go through it.
  std::pair<norvane::testing::TcpProxy*, std::shared_ptr<RestClient>> Proxied() {
    const std::string authority = config_.Server.substr(config_.Server.find("//") + 2);
    const auto colon = authority.rfind(':');
    proxies_.push_back(std::make_unique<norvane::testing::TcpProxy>(
        authority.substr(0, colon), std::stoi(authority.substr(colon + 1))));
    RestConfig config = config_;
    config.Server = "https://127.0.0.1:" + std::to_string(proxies_.back()->Port());
    return {proxies_.back().get(), Build(config)};
  }

  // A fresh Lease name, clock and set of candidates, for one case of a table.
  void NewScene() {
    candidates_.clear();
    env_ = std::make_shared<FakeEnv>();
    static std::atomic<int> counter{0};
    lease_name_ = "norvane-le-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    leases_.push_back(lease_name_);
  }

  Candidate& AddCandidate(const std::string& identity, std::shared_ptr<Client> client = nullptr) {
    candidates_.push_back(
        std::make_unique<Candidate>(identity, client ? client : client_, lease_name_, env_));
    return *candidates_.back();
  }

  // Stops every candidate when it goes out of scope, before the test's own locals that their
  // callbacks use.
  struct StopCandidates {
    LeaderElectorTest* test;
    ~StopCandidates() { test->candidates_.clear(); }
  };

  int Running() const {
    int running = 0;
    for (const auto& candidate : candidates_) running += candidate->Running() ? 1 : 0;
    return running;
  }

  // Starts candidates together and waits until each has made its first attempt.
  void Start(const std::vector<Candidate*>& candidates) {
    for (Candidate* candidate : candidates) candidate->Start();
    for (Candidate* candidate : candidates) {
      ASSERT_TRUE(Eventually([&] { return candidate->Client().Gets() > 0; }));
    }
    // Each running candidate waits twice on the clock: for its next attempt, and for the
    // deadline of its renewal.
    ASSERT_TRUE(env_->AwaitWaiters(2 * Running()));
  }

  // Moves the clocks one retry period on and waits until every running candidate has made
  // its one attempt and waits again.
  void Step() {
    std::vector<std::pair<Candidate*, int>> before;
    for (const auto& candidate : candidates_) {
      if (candidate->Running()) before.emplace_back(candidate.get(), candidate->Client().Gets());
    }
    env_->Advance(kRetry);
    for (auto [candidate, gets] : before) {
      ASSERT_TRUE(Eventually([&] { return candidate->Client().Gets() > gets; }));
    }
    ASSERT_TRUE(env_->AwaitWaiters(2 * Running()));
  }

  // Steps until `candidate` leads; the number of steps, or -1 when it does not within `limit`.
  int StepsUntilLeader(Candidate& candidate, int limit) {
    for (int steps = 1; steps <= limit; ++steps) {
      Step();
      if (candidate.IsLeader()) return steps;
    }
    return -1;
  }

  std::string Collection() const {
    return std::string("/apis/coordination.k8s.io/v1/namespaces/") + kNamespace + "/leases";
  }
  std::string LeasePath() const { return Collection() + "/" + lease_name_; }

  // The Lease's spec, or nullopt when there is no Lease.
  std::optional<json> Spec() {
    auto got = client_->Get(LeasePath());
    if (!got.ok()) {
      EXPECT_EQ(got.error().http_status(), 404) << got.error().message();
      return std::nullopt;
    }
    return json::parse(*got).value("spec", json::object());
  }

  // Writes the Lease as another host or an administrator would: the whole spec replaced.
  void WriteSpec(const json& spec) {
    auto got = client_->Get(LeasePath());
    if (got.ok()) {
      json lease = json::parse(*got);
      lease["spec"] = spec;
      auto put = client_->Put(LeasePath(), lease.dump());
      ASSERT_TRUE(put.ok()) << put.error().message();
      return;
    }
    const json lease = {{"apiVersion", "coordination.k8s.io/v1"},
                        {"kind", "Lease"},
                        {"metadata", {{"name", lease_name_}, {"namespace", kNamespace}}},
                        {"spec", spec}};
    auto post = client_->Post(Collection(), lease.dump());
    ASSERT_TRUE(post.ok()) << post.error().message();
  }

  void DeleteLease() {
    const Status status = client_->Delete(LeasePath());
    ASSERT_TRUE(status.ok()) << status.error().message();
  }

  // A Lease its last holder gave up: the first candidate takes it at once.
  static json Released() {
    return {{"holderIdentity", ""},
            {"leaseDurationSeconds", 1},
            {"acquireTime", "2026-11-30T00:00:00.000000Z"},
            {"renewTime", "2026-11-30T00:00:00.000000Z"},
            {"leaseTransitions", 3}};
  }

  // Counts the candidates that lead at once, and the most there ever were.
  void CountLeaders(const std::vector<Candidate*>& candidates) {
    for (Candidate* candidate : candidates) {
      candidate->on_event = [this](const std::string& event) {
        if (event == "started") {
          const int now = ++leaders_;
          int most = most_leaders_.load();
          while (now > most && !most_leaders_.compare_exchange_weak(most, now)) {
          }
        }
        if (event == "stopped") --leaders_;
      };
    }
  }

  // A record another host holds and renewed at `renew_time`.
  static json HeldBy(const std::string& holder, const std::string& renew_time = kStart,
                     int transitions = 5) {
    return {{"holderIdentity", holder},
            {"leaseDurationSeconds", 15},
            {"acquireTime", "2026-11-30T00:00:00.000000Z"},
            {"renewTime", renew_time},
            {"leaseTransitions", transitions}};
  }

  RestConfig config_;
  std::shared_ptr<RestClient> client_;
  std::shared_ptr<FakeEnv> env_;
  std::string lease_name_;
  std::vector<std::string> leases_;
  std::vector<std::unique_ptr<norvane::testing::TcpProxy>> proxies_;  // outlive the candidates
  std::vector<std::unique_ptr<Candidate>> candidates_;
  std::atomic<int> leaders_{0};
  std::atomic<int> most_leaders_{0};
};

TEST(LeaderElectorOptionsTest, RejectsInconsistentOptions) {
  struct Case {
    std::string name;
    std::function<void(LeaderElectionOptions&)> change;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"client-go's durations", [](LeaderElectionOptions&) {}, ""},
      {"no namespace", [](auto& o) { o.lease_namespace.clear(); }, "lease namespace is empty"},
      {"no name", [](auto& o) { o.lease_name.clear(); }, "lease name is empty"},
      {"no identity", [](auto& o) { o.identity.clear(); }, "identity is empty"},
      {"zero retry period", [](auto& o) { o.retry_period = 0s; }, "must be positive"},
      {"negative lease duration", [](auto& o) { o.lease_duration = -1s; }, "must be positive"},
      {"renew deadline as long as the lease", [](auto& o) { o.renew_deadline = o.lease_duration; },
       "renew_deadline must be shorter than lease_duration"},
      {"retry period as long as the renew deadline",
       [](auto& o) { o.retry_period = o.renew_deadline; },
       "retry_period must be shorter than renew_deadline"},
      {"an hour-long lease", [](auto& o) { o.lease_duration = 1h; }, ""},
      {"a lease longer than an hour", [](auto& o) { o.lease_duration = 1h + 1s; },
       "lease_duration must be at most 3600 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeaderElectionOptions options{.lease_namespace = "ns", .lease_name = "l", .identity = "me"};
    EXPECT_EQ(options.lease_duration, 15s);
    EXPECT_EQ(options.renew_deadline, 10s);
    EXPECT_EQ(options.retry_period, 2s);
    c.change(options);
    auto elector = LeaderElector::New(nullptr, options, {}, std::make_shared<FakeEnv>(),
                                      norvane::testing::LogCapture().Logger());
    if (c.want.empty()) {
      EXPECT_TRUE(elector.ok()) << elector.error().message();
    } else {
      ASSERT_FALSE(elector.ok());
      EXPECT_NE(elector.error().message().find(c.want), std::string::npos)
          << elector.error().message();
    }
  }
}

TEST_F(LeaderElectorTest, TakesAFreeLeaseAtOnceAndRenewsItEveryRetryPeriod) {
  struct Case {
    std::string name;
    std::optional<json> initial;  // nullopt: no Lease
    int want_transitions;
    std::string want_acquire_time;
  };
  const std::vector<Case> cases = {
      {"released by its last holder", Released(), 4, kStart},
      {"released, every field but the holder missing", json{{"holderIdentity", ""}}, 1, kStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewScene();
    if (c.initial) WriteSpec(*c.initial);
    Candidate& me = AddCandidate("me");
    Start({&me});
    EXPECT_TRUE(me.IsLeader());
    EXPECT_EQ(me.TakeEvents(), (Events{"leader me", "started"}));
    EXPECT_EQ(Spec(), (json{{"holderIdentity", "me"},
                            {"leaseDurationSeconds", 15},
                            {"acquireTime", c.want_acquire_time},
                            {"renewTime", kStart},
                            {"leaseTransitions", c.want_transitions}}));

    const std::vector<std::string> renewals = {"2026-12-01T00:00:02.000000Z",
                                               "2026-12-01T00:00:04.000000Z",
                                               "2026-12-01T00:00:06.000000Z"};
    for (const std::string& renew_time : renewals) {
      Step();
      EXPECT_TRUE(me.IsLeader());
      EXPECT_EQ(Spec(), (json{{"holderIdentity", "me"},
                              {"leaseDurationSeconds", 15},
                              {"acquireTime", c.want_acquire_time},
                              {"renewTime", renew_time},
                              {"leaseTransitions", c.want_transitions}}));
    }
    EXPECT_EQ(me.TakeEvents(), Events{});
  }
}

// A Lease another host may still act on is taken only once it has stood unchanged for a lease
// duration; so is a missing one, since a holder may not have seen it go yet.
TEST_F(LeaderElectorTest, TakesAnotherHostsLeaseOnlyOnceItHasNotChangedForItsDuration) {
  struct Case {
    std::string name;
    std::optional<json> initial;  // nullopt: no Lease
    bool delete_after_first_step;
    std::optional<int> want_transitions;  // nullopt: created anew
  };
  const std::string garbage = "\xe2\x88\x85 !@#$%^&*() garbage \\\"";
  const std::vector<Case> cases = {
      {"a fresh record", HeldBy("other"), false, 6},
      // Only changes this host sees count: what another host's clock wrote does not.
      {"renewTime far in the future", HeldBy("other", "2100-01-01T00:00:00.000000Z"), false, 6},
      {"renewTime far in the past", HeldBy("other", "2001-01-01T00:00:00.000000Z"), false, 6},
      {"a garbage holder", HeldBy(garbage), false, 6},
      {"only a holder, every other field missing", json{{"holderIdentity", "other"}}, false, 1},
      // Another process of this identity, or this host before a restart: not this process's.
      {"held by this identity, written by another process", HeldBy("me"), false, 6},
      {"no Lease yet", std::nullopt, false, std::nullopt},
      {"deleted while held", HeldBy("other"), true, std::nullopt},
      // The duration a deleted Lease named is forgotten with it.
      {"deleted while held for 68 years",
       json{{"holderIdentity", "ghost"}, {"leaseDurationSeconds", 2147483647}}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewScene();
    if (c.initial) WriteSpec(*c.initial);
    Candidate& me = AddCandidate("me");
    Start({&me});
    EXPECT_FALSE(me.IsLeader());
    const std::string holder = c.initial ? (*c.initial)["holderIdentity"].get<std::string>() : "";
    EXPECT_EQ(me.TakeEvents(), (holder.empty() ? Events{} : Events{"leader " + holder}));
    if (c.delete_after_first_step) {
      Step();
      DeleteLease();
    }
    // From the first look at the record, or from the step that finds it deleted.
    EXPECT_EQ(StepsUntilLeader(me, 2 * kStepsToExpiry),
              kStepsToExpiry + (c.delete_after_first_step ? 1 : 0));
    EXPECT_EQ(me.TakeEvents(),
              (holder == "me" ? Events{"started"} : Events{"leader me", "started"}));
    const auto spec = Spec();
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ((*spec)["holderIdentity"], "me");
    EXPECT_EQ((*spec)["leaseTransitions"], c.want_transitions.value_or(0));
  }
}

TEST_F(LeaderElectorTest, NeverTakesTheLeaseOfAHostThatKeepsRenewingWhateverItsClockSays) {
  struct Case {
    std::string name;
    std::string other_clock;  // the date the other host writes, seconds counted on
    std::optional<Env::WallTime> my_clock;
  };
  const std::vector<Case> cases = {
      {"other host years behind", "2001-01-01T00:00:", std::nullopt},
      {"other host years ahead", "2090-01-01T00:00:", std::nullopt},
      {"this host's clock jumps ahead",
       "2026-12-01T00:00:", std::chrono::sys_days(std::chrono::year(2031) / 1 / 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewScene();
    auto renewed_at = [&](int step) { return c.other_clock + fmt::format("{:02}.000000Z", step); };
    WriteSpec(HeldBy("other", renewed_at(0)));
    Candidate& me = AddCandidate("me");
    Start({&me});
    if (c.my_clock) env_->SetWallNow(*c.my_clock);
    for (int step = 1; step <= 3 * kStepsToExpiry; ++step) {
      WriteSpec(HeldBy("other", renewed_at(step)));
      Step();
      ASSERT_FALSE(me.IsLeader()) << "step " << step;
    }
    EXPECT_EQ(me.TakeEvents(), Events{"leader other"});
    // It stops renewing: taken once its last record has stood for the lease duration.
    EXPECT_EQ(StepsUntilLeader(me, 2 * kStepsToExpiry), kStepsToExpiry);
  }
}

TEST_F(LeaderElectorTest, LosesARaceToAnotherWriterAndLeavesItTheLease) {
  struct Case {
    std::string name;
    std::optional<json> initial;
  };
  const std::vector<Case> cases = {
      {"both create the Lease", std::nullopt},
      {"both update a released Lease", json{{"holderIdentity", ""}, {"leaseTransitions", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewScene();
    if (c.initial) WriteSpec(*c.initial);
    Candidate& me = AddCandidate("me");
    // The rival writes between this candidate's read and its write.
    me.Client().RunBeforeNextWrite([&] { WriteSpec(HeldBy("rival", kStart, 2)); });
    Start({&me});
    // A missing Lease is created a lease duration after it was first missed.
    for (int step = 0; step < kStepsToExpiry && me.Client().LastWriteError() == 0; ++step) Step();
    EXPECT_EQ(me.Client().LastWriteError(), 409);
    EXPECT_FALSE(me.IsLeader());
    for (int step = 1; step < kStepsToExpiry; ++step) {
      Step();
      ASSERT_FALSE(me.IsLeader()) << "step " << step;
    }
    EXPECT_EQ(me.TakeEvents(), Events{"leader rival"});
    EXPECT_EQ(Spec().value()["holderIdentity"], "rival");
  }
}

TEST_F(LeaderElectorTest, StopsLeadingByTheRenewDeadlineWhenCutOffAndLeadsAgainAfterwards) {
  NewScene();
  WriteSpec(Released());
  auto [proxy, client] = Proxied();
  Candidate& me = AddCandidate("me", client);
  Start({&me});
  ASSERT_TRUE(me.IsLeader());
  EXPECT_EQ(me.TakeEvents(), (Events{"leader me", "started"}));

  // Refused connections: every attempt fails at once. The last renewal began at 0 s.
  proxy->Cut();
  for (int step = 1; step < 5; ++step) {
    Step();
    ASSERT_TRUE(me.IsLeader()) << "step " << step;
  }
  Step();  // 10 s
  EXPECT_FALSE(me.IsLeader());
  EXPECT_EQ(me.TakeEvents(), Events{"stopped"});
  Step();
  EXPECT_FALSE(me.IsLeader());

  proxy->Resume();
  Step();
  EXPECT_TRUE(me.IsLeader());
  EXPECT_EQ(me.TakeEvents(), Events{"started"});
  EXPECT_EQ(Spec().value()["holderIdentity"], "me");
  EXPECT_EQ(Spec().value()["leaseTransitions"], 4);
}

TEST_F(LeaderElectorTest, StopsLeadingByTheRenewDeadlineWhileARequestHangs) {
  NewScene();
  WriteSpec(Released());
  auto [proxy, client] = Proxied();
  Candidate& me = AddCandidate("me", client);
  Start({&me});
  ASSERT_TRUE(me.IsLeader());
  me.TakeEvents();

  proxy->Freeze();
  const int gets = me.Client().Gets();
  env_->Advance(kRetry);
  ASSERT_TRUE(Eventually([&] { return me.Client().Gets() > gets; }));  // and hangs there
  env_->Advance(7s);                                                   // 9 s
  ASSERT_TRUE(env_->AwaitWaiters(1));
  EXPECT_TRUE(me.IsLeader());
  env_->Advance(1s);  // 10 s: the renewal deadline, with the request still hanging
  EXPECT_TRUE(Eventually([&] { return !me.IsLeader(); }));
  EXPECT_EQ(me.TakeEvents(), Events{"stopped"});

  // The held request goes through: a renewal that began 8 s ago leads again.
  proxy->Resume();
  EXPECT_TRUE(Eventually([&] { return me.IsLeader(); }));
  ASSERT_TRUE(env_->AwaitWaiters(2));
  EXPECT_EQ(me.TakeEvents(), Events{"started"});
}

// A record this process did not write ends its term at once: another holder, this identity
// renewed by another process, or no Lease at all. An edit of the metadata alone does not.
TEST_F(LeaderElectorTest, StepsDownAtOnceWhenItsLeaseIsNoLongerItsOwn) {
  struct Case {
    std::string name;
    std::function<void()> edit;
    bool steps_down;
    std::string intruder;  // the other holder named, if any
    std::string told;      // what the step-down logs, if anything
  };
  const std::string garbage = "\x01garbage holder \xe2\x88\x85";
  const std::string renewed_by_another =
      "the Lease was renewed by another process with this identity, stopped leading";
  const std::vector<Case> cases = {
      {"an annotation added",
       [&] {
         ASSERT_TRUE(client_
                         ->Patch(LeasePath(), PatchType::kMerge,
                                 R"({"metadata":{"annotations":{"example.com/note":"x"}}})")
                         .ok());
       },
       false, "", ""},
      {"another holder written in", [&] { WriteSpec(HeldBy("intruder")); }, true, "intruder", ""},
      {"a garbage holder written in", [&] { WriteSpec(HeldBy(garbage)); }, true, garbage, ""},
      {"this identity renewed by another process",
       [&] { WriteSpec(HeldBy("me", "2026-12-01T00:00:01.000000Z", 0)); }, true, "",
       renewed_by_another},
      {"renewTime put far in the future",
       [&] { WriteSpec(HeldBy("me", "2100-01-01T00:00:00.000000Z", 0)); }, true, "",
       renewed_by_another},
      {"every field but the holder removed",
       [&] {
         WriteSpec({{"holderIdentity", "me"}});
       },
       true, "", renewed_by_another},
      {"deleted", [&] { DeleteLease(); }, true, "", "the Lease was deleted, stopped leading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewScene();
    WriteSpec(Released());
    Candidate& me = AddCandidate("me");
    Start({&me});
    ASSERT_TRUE(me.IsLeader());
    me.TakeEvents();

    c.edit();
    Step();
    if (!c.steps_down) {
      EXPECT_TRUE(me.IsLeader());
      EXPECT_EQ(me.TakeEvents(), Events{});
    } else {
      EXPECT_FALSE(me.IsLeader());
      EXPECT_EQ(me.TakeEvents(), (c.intruder.empty() ? Events{"stopped"}
                                                     : Events{"leader " + c.intruder, "stopped"}));
      if (!c.told.empty()) {
        EXPECT_EQ(me.Logged(c.told).size(), 1u);
      }
      EXPECT_EQ(StepsUntilLeader(me, 2 * kStepsToExpiry), kStepsToExpiry);
      EXPECT_EQ(me.TakeEvents(),
                (c.intruder.empty() ? Events{"started"} : Events{"leader me", "started"}));
    }
    const auto spec = Spec();
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ((*spec)["holderIdentity"], "me");
    EXPECT_EQ((*spec)["leaseDurationSeconds"], 15);
    EXPECT_TRUE(spec->contains("acquireTime"));
    EXPECT_TRUE(spec->contains("renewTime"));
    EXPECT_TRUE(spec->contains("leaseTransitions"));
  }
}

// Two processes that share an identity (hosts of one name, one configuration copied) are two
// candidates: one leads, the other waits and says why.
TEST_F(LeaderElectorTest, TwoProcessesWithOneIdentityNeverLeadTogether) {
  NewScene();
  WriteSpec(Released());
  Candidate& first = AddCandidate("same");
  Candidate& second = AddCandidate("same");
  StopCandidates stop_candidates{this};
  CountLeaders({&first, &second});
  Start({&first, &second});
  for (int step = 1; step <= 3 * kStepsToExpiry; ++step) {
    Step();
    ASSERT_LE(leaders_.load(), 1) << "step " << step;
  }
  EXPECT_EQ(most_leaders_.load(), 1);
  ASSERT_NE(first.IsLeader(), second.IsLeader());
  Candidate& leader = first.IsLeader() ? first : second;
  Candidate& follower = first.IsLeader() ? second : first;
  EXPECT_FALSE(follower
                   .Logged("the Lease names this identity but this process did not write it; "
                           "waiting for it to expire")
                   .empty());

  // The leader goes and releases the Lease: the other takes it at once.
  leader.Stop();
  Step();
  EXPECT_TRUE(follower.IsLeader());
  EXPECT_EQ(most_leaders_.load(), 1);
}

// The holder of a deleted Lease may not see the deletion for up to its renew deadline (its
// requests fail); a candidate that never saw the Lease held still waits a whole lease duration.
TEST_F(LeaderElectorTest, ADeletedLeaseAndAFreshCandidateNeverMakeTwoLeaders) {
  for (const bool holder_cut_off : {false, true}) {
    SCOPED_TRACE(holder_cut_off ? "holder cut off from the server" : "holder connected");
    NewScene();
    leaders_ = 0;
    most_leaders_ = 0;
    WriteSpec(Released());
    auto [proxy, client] = Proxied();
    Candidate& holder = AddCandidate("holder", client);
    Candidate& fresh = AddCandidate("fresh");
    StopCandidates stop_candidates{this};
    CountLeaders({&holder, &fresh});
    Start({&holder});
    ASSERT_TRUE(holder.IsLeader());
    if (holder_cut_off) proxy->Cut();
    DeleteLease();
    Start({&fresh});
    for (int step = 1; step <= 2 * kStepsToExpiry; ++step) {
      Step();
      ASSERT_LE(leaders_.load(), 1) << "step " << step;
    }
    EXPECT_EQ(most_leaders_.load(), 1);
    EXPECT_TRUE(fresh.IsLeader() != holder.IsLeader());
    proxy->Resume();
  }
}

// A Lease handed by hand to a live host: the old holder steps down at once, and the named host
// leads only once the record has stood for a lease duration, as it would for another's.
TEST_F(LeaderElectorTest, AHostNamedHolderByHandWaitsALeaseDurationBeforeItLeads) {
  NewScene();
  WriteSpec(Released());
  Candidate& other = AddCandidate("other");
  Candidate& me = AddCandidate("me");
  StopCandidates stop_candidates{this};
  CountLeaders({&other, &me});
  Start({&other});
  Start({&me});
  ASSERT_TRUE(other.IsLeader());

  WriteSpec(HeldBy("me", kStart, 7));
  // Both see the new record at the first step; it expires a lease duration later.
  for (int step = 1; step <= kStepsToExpiry; ++step) {
    Step();
    ASSERT_FALSE(other.IsLeader()) << "step " << step;
    ASSERT_FALSE(me.IsLeader()) << "step " << step;
  }
  Step();
  EXPECT_TRUE(me.IsLeader() != other.IsLeader());
  EXPECT_EQ(most_leaders_.load(), 1);
}

// A candidate that cannot take part says why, with the server's reason, once a minute while
// it lasts.
TEST_F(LeaderElectorTest, TellsWhyItCannotTakePartOncePerMinute) {
  struct Case {
    std::string name;
    bool refused_credentials;
    std::string lease_namespace;
    std::string want;  // in the logged error
  };
  const std::vector<Case> cases = {
      {"no such namespace", false, "norvane-no-such-namespace",
       "create the Lease: namespaces \"norvane-no-such-namespace\" not found"},
      {"credentials refused", true, kNamespace, "get the Lease: Unauthorized"},
  };
  const std::string failed = "failed to acquire or renew the Lease";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewScene();
    std::shared_ptr<Client> client = client_;
    if (c.refused_credentials) {
      RestConfig config = config_;
      config.CertData.clear();
      config.KeyData.clear();
      config.BearerToken = "not-a-token";
      client = Build(config);
    }
    candidates_.push_back(
        std::make_unique<Candidate>("me", client, lease_name_, env_, c.lease_namespace));
    Candidate& me = *candidates_.back();
    Start({&me});
    for (int step = 1; step <= 40; ++step) Step();  // 80 s
    EXPECT_FALSE(me.IsLeader());
    const std::vector<json> lines = me.Logged(failed);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["level"], "error");
    EXPECT_NE(lines[0]["error"].get<std::string>().find(c.want), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0]["repeats"], 0);
    EXPECT_EQ(lines[1]["repeats"], 29);  // one attempt every 2 s in between
    EXPECT_EQ(lines[1]["error"], lines[0]["error"]);
  }
}

TEST_F(LeaderElectorTest, ReleasesOnStopSoAFollowerTakesOverWithinARetryPeriod) {
  NewScene();
  WriteSpec(Released());
  Candidate& a = AddCandidate("a");
  Candidate& b = AddCandidate("b");
  std::optional<json> spec_when_a_stopped;
  StopCandidates stop_candidates{this};
  a.on_event = [&](const std::string& event) {
    if (event == "stopped") spec_when_a_stopped = Spec();
  };
  Start({&a});
  Start({&b});
  ASSERT_TRUE(a.IsLeader());
  EXPECT_FALSE(b.IsLeader());
  EXPECT_EQ(b.TakeEvents(), Events{"leader a"});

  a.Stop();
  EXPECT_EQ(a.TakeEvents(), (Events{"leader a", "started", "stopped"}));
  ASSERT_TRUE(spec_when_a_stopped.has_value());
  EXPECT_EQ((*spec_when_a_stopped)["holderIdentity"], "a");  // still held while it stopped
  const auto released = Spec();
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ((*released)["holderIdentity"], "");
  EXPECT_EQ((*released)["leaseTransitions"], 4);

  Step();
  EXPECT_TRUE(b.IsLeader());
  EXPECT_EQ(b.TakeEvents(), (Events{"leader b", "started"}));
  EXPECT_EQ(Spec().value()["holderIdentity"], "b");
  EXPECT_EQ(Spec().value()["leaseTransitions"], 5);
}

TEST_F(LeaderElectorTest, NeverTwoLeadersThroughAFailover) {
  NewScene();
  WriteSpec(Released());
  std::vector<norvane::testing::TcpProxy*> proxies;
  std::vector<Candidate*> hosts;
  StopCandidates stop_candidates{this};
  for (const std::string name : {"a", "b", "c"}) {
    auto [proxy, client] = Proxied();
    proxies.push_back(proxy);
    hosts.push_back(&AddCandidate(name, client));
  }
  CountLeaders(hosts);
  auto leader = [&]() -> int {
    int found = -1;
    for (int i = 0; i < 3; ++i) {
      if (hosts[i]->IsLeader()) found = found == -1 ? i : -2;
    }
    return found;  // -1: none, -2: more than one
  };

  Start(hosts);
  if (leader() == -1) Step();  // the losers of the race to create look again
  const int first = leader();
  ASSERT_GE(first, 0);

  // The leader is cut off: it stops by its renew deadline, another leads after the lease.
  proxies[first]->Cut();
  int second = -1;
  for (int step = 1; step <= 2 * kStepsToExpiry && second < 0; ++step) {
    Step();
    ASSERT_NE(leader(), -2) << "step " << step;
    if (leader() >= 0 && leader() != first) second = leader();
  }
  ASSERT_GE(second, 0);
  EXPECT_FALSE(hosts[first]->IsLeader());

  // Back on the network, the old leader follows.
  proxies[first]->Resume();
  for (int step = 0; step < 3; ++step) {
    Step();
    EXPECT_EQ(leader(), second);
  }
  EXPECT_EQ(most_leaders_.load(), 1);
  EXPECT_EQ(Spec().value()["holderIdentity"], hosts[second]->Identity());
}

}  // namespace
}  // namespace norvane::kube
