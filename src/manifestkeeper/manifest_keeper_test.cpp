#include "manifestkeeper/manifest_keeper.h"

#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fake_env/fake_env.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kube/client.h"
#include "mocks/mock_repository.h"
#include "support/log_capture.h"

namespace norvane::manifestkeeper {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

constexpr double kPeriod = 127;                 // seconds, with a drawn delay of 7
constexpr std::chrono::seconds kWaitLimit{10};  // bound of every wait for the keeper's thread

Env::Duration Span(double s) {
  return std::chrono::duration_cast<Env::Duration>(std::chrono::duration<double>(s));
}

using ::norvane::testing::MockRepository;

// The fake environment, read in seconds since it was made; it also shows the test what the
// keeper waits for.
class TestClock {
 public:
  TestClock() : origin_(env->MonoNow()) {}

  double Seconds(Env::MonoTime t) const {
    return std::chrono::duration<double>(t - origin_).count();
  }
  double Seconds() { return Seconds(env->MonoNow()); }
  void Step(Env::Duration step) { env->Advance(step); }
  Env::WallTime WallNow() { return env->WallNow(); }

  // Waits until the keeper has looked at the time after this call began and decided to wait
  // again; returns the deadline it waits for (in seconds), or nothing when it does not wait.
  std::optional<double> AwaitWaiting() {
    std::optional<Env::MonoTime> deadline = env->AwaitWaitUntil(kWaitLimit);
    if (!deadline) return std::nullopt;
    return Seconds(*deadline);
  }

  const std::shared_ptr<testing::FakeEnv> env = std::make_shared<testing::FakeEnv>();

 private:
  const Env::MonoTime origin_;
};

// The keeper's manifests step: records the clock's time at each pass and holds passes while
// told to, or until the pass's stop closes.
class ManifestsStep {
 public:
  explicit ManifestsStep(TestClock& env) : env_(env) {}

  Status Run(const StopSignal& stop) {
    std::unique_lock lock(mutex_);
    starts_.push_back(env_.Seconds());
    changed_.notify_all();
    // The stop cannot wake this wait, so it is looked at every millisecond.
    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    while (held_ && !stop.Closed() && std::chrono::steady_clock::now() < limit) {
      changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
    if (stop.Closed()) {
      ++stopped_;
      return Error("ended by its stop");
    }
    return result_;
  }

  void Hold(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
    }
    changed_.notify_all();
  }
  void Return(Status result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
  }
  bool AwaitPasses(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return starts_.size() >= n; });
  }
  // How many passes saw their stop closed.
  int Stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  // The environment's time at the start of each pass, in seconds.
  std::vector<double> Starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  TestClock& env_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<double> starts_;
  bool held_ = false;
  int stopped_ = 0;
  Status result_;
};

// One log line reduced to level, message and error field ("-" when it has none).
struct Line {
  std::string level;
  std::string msg;
  std::string error = "-";
  bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Line& l) {
  return out << "{" << l.level << ", " << l.msg << ", " << l.error << "}";
}

RandomSource FixedDelay(std::uint8_t d) {
  return [d](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), d);
    return true;
  };
}

class ManifestKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<testing::LogCapture>();
    apply_stored_state_ = true;
    env_ = std::make_shared<TestClock>();
    manifests_ = std::make_unique<ManifestsStep>(*env_);
    repository_ = std::make_shared<StrictMock<MockRepository>>();
    failing_starts_.clear();
    starts_ = 0;
  }

  void TearDown() override {
    if (runner_.joinable()) StopAndJoin();
  }

  // As with the "configMap" storage, whose stored state the node handlers apply.
  void OnlyManifests() { apply_stored_state_ = false; }

  // Starts the keeper on the fake environment, or on the real one when `real` is set.
  void Start(RandomSource random = FixedDelay(7), bool real = false) {
    env_->env->random_bytes = std::move(random);
    keeper_ = std::make_unique<ManifestKeeper>(
        log_->Logger(), repository_, apply_stored_state_,
        [this](const log::Logger&, const StopSignal& stop) { return manifests_->Run(stop); },
        real ? RealEnv() : std::shared_ptr<Env>(env_->env),
        [this](std::function<void()> body) {
          // Calls are counted from 1 in the keeper's thread; the listed ones fail as
          // std::thread does when the system is out of threads.
          if (failing_starts_.contains(++starts_)) {
            throw std::system_error(EAGAIN, std::generic_category());
          }
          return std::thread(std::move(body));
        },
        KeeperMetrics{&passes_ok_, &passes_error_, &last_duration_, &last_end_});
    runner_ = std::thread([this] { keeper_->Run(); });
  }

  void StopAndJoin() {
    keeper_->Stop();
    runner_.join();
  }

  // Starts the keeper, lets one pass run at the first tick and stops the keeper after it.
  void RunOnePass() {
    Start();
    ASSERT_EQ(env_->AwaitWaiting(), kPeriod);
    env_->Step(Span(kPeriod));
    ASSERT_EQ(env_->AwaitWaiting(), 2 * kPeriod);
    StopAndJoin();
  }

  // Starts the keeper and lets the first pass begin at the first tick, held until released.
  void StartAndHoldFirstPass() {
    Start();
    ASSERT_EQ(env_->AwaitWaiting(), kPeriod);
    manifests_->Hold(true);
    env_->Step(Span(kPeriod));
    ASSERT_TRUE(manifests_->AwaitPasses(1));
  }

  std::vector<nlohmann::json> Logged() const { return log_->Lines(); }

  std::vector<Line> Lines() const {
    std::vector<Line> lines;
    for (const nlohmann::json& j : Logged()) {
      lines.push_back({j["level"], j["msg"], j.value("error", std::string("-"))});
    }
    return lines;
  }

  // The lines of the passes: without the first (the delay) and the last (stopped).
  std::vector<Line> PassLines() const {
    std::vector<Line> all = Lines();
    EXPECT_GE(all.size(), 2u);
    if (all.size() < 2) return {};
    return std::vector<Line>(all.begin() + 1, all.end() - 1);
  }

  std::unique_ptr<testing::LogCapture> log_;
  bool apply_stored_state_ = true;
  std::shared_ptr<TestClock> env_;
  std::unique_ptr<ManifestsStep> manifests_;
  std::shared_ptr<StrictMock<MockRepository>> repository_;
  std::unique_ptr<ManifestKeeper> keeper_;
  std::thread runner_;
  std::set<int> failing_starts_;  // worker starts that fail, counted from 1
  int starts_ = 0;
  metrics::Counter passes_ok_, passes_error_;
  metrics::Gauge last_duration_, last_end_;
};

const Line kManifestsApplied{"info", "all manifests have been successfully applied"};
const Line kLabelsApplied{"info", "labels have been successfully applied"};
const Line kTaintsApplied{"info", "taints have been successfully applied"};
const Line kStopped{"debug", "manifest-keeper has stopped"};

TEST_F(ManifestKeeperTest, PassesComeOnePeriodAfterStartAndThenEveryPeriod) {
  OnlyManifests();
  Start(FixedDelay(7));

  ASSERT_EQ(env_->AwaitWaiting(), kPeriod);
  env_->Step(Span(kPeriod) - 1ns);
  ASSERT_EQ(env_->AwaitWaiting(), kPeriod);
  EXPECT_EQ(manifests_->Starts().size(), 0u);

  env_->Step(1ns);
  ASSERT_EQ(env_->AwaitWaiting(), 2 * kPeriod);
  env_->Step(Span(kPeriod));
  ASSERT_EQ(env_->AwaitWaiting(), 3 * kPeriod);
  StopAndJoin();

  EXPECT_EQ(manifests_->Starts(), (std::vector<double>{kPeriod, 2 * kPeriod}));
  std::vector<nlohmann::json> all = Logged();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0]["level"], "info");
  EXPECT_EQ(all[0]["msg"], "delay for manifest-keeper");
  EXPECT_EQ(all[0]["delay"], "7");  // text, not a number
  EXPECT_EQ(
      Lines(),
      (std::vector<Line>{
          {"info", "delay for manifest-keeper"}, kManifestsApplied, kManifestsApplied, kStopped}));
}

TEST_F(ManifestKeeperTest, PeriodIs120SecondsPlusTheDrawnDelay) {
  struct Case {
    std::string name;
    RandomSource random;
    std::optional<int> delay;  // nothing: whatever the OS drew, within 0..59
  };
  const std::vector<Case> cases = {
      {"OS random source", [](std::span<std::uint8_t> out) { return RealEnv()->RandomBytes(out); },
       std::nullopt},
      {"fixed draw", FixedDelay(0), 0},
      {"failing source", [](std::span<std::uint8_t>) { return false; }, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Start(c.random);
    std::optional<double> first_tick = env_->AwaitWaiting();
    StopAndJoin();

    std::vector<nlohmann::json> all = Logged();
    ASSERT_FALSE(all.empty());
    ASSERT_EQ(all[0]["msg"], "delay for manifest-keeper");
    const int delay = std::stoi(all[0]["delay"].get<std::string>());
    if (c.delay) {
      EXPECT_EQ(delay, *c.delay);
    } else {
      EXPECT_GE(delay, 0);
      EXPECT_LE(delay, 59);
    }
    EXPECT_EQ(first_tick, 120 + delay);
    EXPECT_TRUE(manifests_->Starts().empty());
  }
}

TEST_F(ManifestKeeperTest, LongPassIsFollowedAtOnceByOneMergedPass) {
  OnlyManifests();
  ASSERT_NO_FATAL_FAILURE(StartAndHoldFirstPass());
  env_->Step(Span(2.5 * kPeriod));  // ticks at 2 and 3 periods fall due during the pass
  manifests_->Hold(false);

  // The merged tick runs a pass at once; the next waits for the grid at 4 periods.
  ASSERT_EQ(env_->AwaitWaiting(), 4 * kPeriod);
  EXPECT_EQ(manifests_->Starts(), (std::vector<double>{kPeriod, 3.5 * kPeriod}));
  env_->Step(Span(kPeriod / 2));
  ASSERT_EQ(env_->AwaitWaiting(), 5 * kPeriod);
  EXPECT_EQ(manifests_->Starts().size(), 3u);
}

TEST_F(ManifestKeeperTest, StopDuringAPassLetsItFinishAndRunsNoFurtherPass) {
  OnlyManifests();
  ASSERT_NO_FATAL_FAILURE(StartAndHoldFirstPass());
  env_->Step(Span(kPeriod));  // another tick is due when the pass ends
  keeper_->Stop();            // returns while the pass is held
  keeper_->Stop();            // a second call finds the queue closed and does nothing
  manifests_->Hold(false);
  runner_.join();

  EXPECT_EQ(manifests_->Starts().size(), 1u);
  EXPECT_EQ(manifests_->Stopped(), 0);
  EXPECT_EQ(PassLines(), std::vector<Line>{kManifestsApplied});
  EXPECT_EQ(Lines().back(), kStopped);
}

// A cancel ends the pass in progress early: its manifests step is told to stop, the stored
// state is not applied (the strict mock fails on any call to the store), nothing is logged as
// a failure and no further pass runs.
TEST_F(ManifestKeeperTest, CancelDuringAPassEndsItEarlyWithoutTheStoredState) {
  ASSERT_NO_FATAL_FAILURE(StartAndHoldFirstPass());
  env_->Step(Span(kPeriod));  // another tick is due when the pass ends
  keeper_->Cancel();          // the held step ends on its stop, never released
  runner_.join();

  EXPECT_EQ(manifests_->Starts().size(), 1u);
  EXPECT_EQ(manifests_->Stopped(), 1);
  EXPECT_EQ(PassLines(), std::vector<Line>{});
  EXPECT_EQ(Lines().back(), kStopped);
}

TEST_F(ManifestKeeperTest, StopWakesAKeeperWaitingOnTheRealClock) {
  Start(FixedDelay(7), /*real=*/true);
  StopAndJoin();  // would hang for the whole period if Stop did not wake it

  EXPECT_TRUE(manifests_->Starts().empty());
  EXPECT_EQ(Lines().back(), kStopped);
}

TEST_F(ManifestKeeperTest, PassesAreCountedByResultAndTimed) {
  OnlyManifests();
  manifests_->Return(Error("kubectl failed"));
  ASSERT_NO_FATAL_FAILURE(StartAndHoldFirstPass());
  EXPECT_EQ(passes_error_.Value() + passes_ok_.Value(), 0u);  // counted when it ends
  env_->Step(Span(3));
  manifests_->Hold(false);
  ASSERT_EQ(env_->AwaitWaiting(), 2 * kPeriod);
  EXPECT_EQ(passes_error_.Value(), 1u);
  EXPECT_EQ(passes_ok_.Value(), 0u);
  EXPECT_EQ(last_duration_.Value(), 3.0);
  const double ended = std::chrono::duration<double>(env_->WallNow().time_since_epoch()).count();
  EXPECT_EQ(last_end_.Value(), ended);

  manifests_->Return(OkStatus());
  env_->Step(Span(kPeriod - 3));
  ASSERT_EQ(env_->AwaitWaiting(), 3 * kPeriod);
  EXPECT_EQ(passes_ok_.Value(), 1u);
  EXPECT_EQ(passes_error_.Value(), 1u);
  EXPECT_EQ(last_duration_.Value(), 0.0);
  EXPECT_EQ(last_end_.Value(), ended + kPeriod - 3);
}

TEST_F(ManifestKeeperTest, WithoutStoredStateOnlyAppliesManifests) {
  OnlyManifests();
  RunOnePass();  // the strict mock fails on any call to the store
  EXPECT_EQ(PassLines(), std::vector<Line>{kManifestsApplied});
}

TEST_F(ManifestKeeperTest, PassWithStoredState) {
  const std::map<std::string, std::string> gpu_labels = {{"gpu", "true"}, {"zone", "_null"}};
  const std::vector<Taint> gpu_taints = {{"gpu", "true", "NoSchedule"},
                                         {"dedicated", "", "NoExecute"}};
  const LabelsState labels = {
      {"gpu", {gpu_labels, {{"n1", true}, {"n2", false}, {"n3", true}}}},
      {"standard", {{{"kind", "std"}}, {{"s1", true}}}},
      {"empty", {{{"unused", "x"}}, {}}},
  };
  const TaintsState taints = {
      {"gpu", {gpu_taints, {{"n1", true}, {"n2", true}, {"n3", true}}}},
      {"empty", {gpu_taints, {}}},
  };
  auto all_labels_applied = [&](MockRepository& r) {
    EXPECT_CALL(r, ApplyLabels("n1", gpu_labels)).WillOnce(Return(OkStatus()));
    EXPECT_CALL(r, ApplyLabels("n2", gpu_labels)).WillOnce(Return(OkStatus()));
    EXPECT_CALL(r, ApplyLabels("n3", gpu_labels)).WillOnce(Return(OkStatus()));
    EXPECT_CALL(r, ApplyLabels("s1", std::map<std::string, std::string>{{"kind", "std"}}))
        .WillOnce(Return(OkStatus()));
  };
  auto all_taints_applied = [&](MockRepository& r) {
    for (const char* node : {"n1", "n2", "n3"}) {
      EXPECT_CALL(r, ApplyTaints(node, gpu_taints)).WillOnce(Return(OkStatus()));
    }
  };

  struct Case {
    std::string name;
    Status manifests;
    std::function<void(MockRepository&)> expect;
    std::vector<Line> want;
  };
  const std::vector<Case> cases = {
      {"every step succeeds",
       OkStatus(),
       [&](MockRepository& r) {
         EXPECT_CALL(r, GetLabels()).WillOnce(Return(labels));
         all_labels_applied(r);
         EXPECT_CALL(r, GetTaints()).WillOnce(Return(taints));
         all_taints_applied(r);
       },
       {kManifestsApplied, kLabelsApplied, kTaintsApplied}},
      {"failed manifests step is followed by the stored-state steps",
       Error("dir does not exist /etc/kubernetes/additional-manifests/apply"),
       [&](MockRepository& r) {
         EXPECT_CALL(r, GetLabels()).WillOnce(Return(LabelsState{}));
         EXPECT_CALL(r, GetTaints()).WillOnce(Return(TaintsState{}));
       },
       {{"error", "failed to apply manifests",
         "dir does not exist /etc/kubernetes/additional-manifests/apply"},
        kLabelsApplied,
        kTaintsApplied}},
      {"failed read of labels still applies taints",
       OkStatus(),
       [&](MockRepository& r) {
         EXPECT_CALL(r, GetLabels()).WillOnce(Return(Error("consul is down")));
         EXPECT_CALL(r, GetTaints()).WillOnce(Return(taints));
         all_taints_applied(r);
       },
       {kManifestsApplied,
        {"error", "failed to apply labels: cannot get stored labels", "consul is down"},
        kTaintsApplied}},
      {"failed read of taints",
       OkStatus(),
       [&](MockRepository& r) {
         EXPECT_CALL(r, GetLabels()).WillOnce(Return(labels));
         all_labels_applied(r);
         EXPECT_CALL(r, GetTaints()).WillOnce(Return(Error("consul is down")));
       },
       {kManifestsApplied,
        kLabelsApplied,
        {"error", "failed to apply taints: cannot get stored taints", "consul is down"}}},
      {"one failed node of a group: the others are still applied",
       OkStatus(),
       [&](MockRepository& r) {
         EXPECT_CALL(r, GetLabels()).WillOnce(Return(labels));
         EXPECT_CALL(r, ApplyLabels("n1", gpu_labels)).WillOnce(Return(OkStatus()));
         EXPECT_CALL(r, ApplyLabels("n2", gpu_labels)).WillOnce(Return(Error("patch refused")));
         EXPECT_CALL(r, ApplyLabels("n3", gpu_labels)).WillOnce(Return(OkStatus()));
         EXPECT_CALL(r, ApplyLabels("s1", std::map<std::string, std::string>{{"kind", "std"}}))
             .WillOnce(Return(OkStatus()));
         EXPECT_CALL(r, GetTaints()).WillOnce(Return(taints));
         EXPECT_CALL(r, ApplyTaints("n1", gpu_taints)).WillOnce(Return(OkStatus()));
         EXPECT_CALL(r, ApplyTaints("n2", gpu_taints)).WillOnce(Return(OkStatus()));
         EXPECT_CALL(r, ApplyTaints("n3", gpu_taints)).WillOnce(Return(Error("conflict")));
       },
       {kManifestsApplied,
        {"error", "cannot apply labels for nodegroup=gpu, node=n2", "patch refused"},
        {"error", "some of nodes failed to apply labels. check logs"},
        {"error", "cannot apply taints for nodegroup=gpu, node=n3", "conflict"},
        {"error", "some of nodes failed to apply taints. check logs"}}},
      {"writes withheld since this host no longer leads: no failure, no success told",
       OkStatus(),
       [&](MockRepository& r) {
         const Error withheld = Error::Wrap("PATCH /api/v1/nodes/n", kube::errNotLeader);
         EXPECT_CALL(r, GetLabels()).WillOnce(Return(labels));
         EXPECT_CALL(r, ApplyLabels(_, _)).Times(4).WillRepeatedly(Return(withheld));
         EXPECT_CALL(r, GetTaints()).WillOnce(Return(taints));
         EXPECT_CALL(r, ApplyTaints("n1", gpu_taints)).WillOnce(Return(withheld));
         EXPECT_CALL(r, ApplyTaints("n2", gpu_taints)).WillOnce(Return(withheld));
         EXPECT_CALL(r, ApplyTaints("n3", gpu_taints)).WillOnce(Return(Error("conflict")));
       },
       {kManifestsApplied,
        {"error", "cannot apply taints for nodegroup=gpu, node=n3", "conflict"},
        {"error", "some of nodes failed to apply taints. check logs"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.expect(*repository_);
    manifests_->Return(c.manifests);

    RunOnePass();

    EXPECT_TRUE(::testing::Mock::VerifyAndClearExpectations(repository_.get()));
    EXPECT_EQ(PassLines(), c.want);
  }
}

TEST_F(ManifestKeeperTest, AWorkerThatCannotStartIsThatGroupsFailure) {
  const LabelsState labels = {{"a", {{{"k", "a"}}, {{"a1", true}}}},
                              {"b", {{{"k", "b"}}, {{"b1", true}}}},
                              {"c", {{{"k", "c"}}, {{"c1", true}}}}};
  const TaintsState taints = {{"a", {{{"t", "", "NoSchedule"}}, {{"a1", true}}}},
                              {"b", {{{"t", "", "NoSchedule"}}, {{"b1", true}}}}};
  const std::string cause = "cannot start a worker thread: Resource temporarily unavailable";
  struct Case {
    std::string name;
    std::set<int> failing;  // starts in order: labels a, b, c, then taints a, b
    std::vector<std::string> labelled;
    std::vector<std::string> tainted;
    std::vector<Line> want;
  };
  const std::vector<Case> cases = {
      {"one group of three",
       {2},
       {"a1", "c1"},
       {"a1", "b1"},
       {kManifestsApplied,
        {"error", "cannot apply labels for nodegroup=b", cause},
        {"error", "some of nodes failed to apply labels. check logs"},
        kTaintsApplied}},
      {"every group of both steps",
       {1, 2, 3, 4, 5},
       {},
       {},
       {kManifestsApplied,
        {"error", "cannot apply labels for nodegroup=a", cause},
        {"error", "cannot apply labels for nodegroup=b", cause},
        {"error", "cannot apply labels for nodegroup=c", cause},
        {"error", "some of nodes failed to apply labels. check logs"},
        {"error", "cannot apply taints for nodegroup=a", cause},
        {"error", "cannot apply taints for nodegroup=b", cause},
        {"error", "some of nodes failed to apply taints. check logs"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    failing_starts_ = c.failing;
    EXPECT_CALL(*repository_, GetLabels()).WillOnce(Return(labels));
    for (const std::string& node : c.labelled) {
      EXPECT_CALL(*repository_, ApplyLabels(node, ::testing::_)).WillOnce(Return(OkStatus()));
    }
    EXPECT_CALL(*repository_, GetTaints()).WillOnce(Return(taints));
    for (const std::string& node : c.tainted) {
      EXPECT_CALL(*repository_, ApplyTaints(node, ::testing::_)).WillOnce(Return(OkStatus()));
    }

    RunOnePass();  // the strict mock fails on a node of a group that never started

    EXPECT_TRUE(::testing::Mock::VerifyAndClearExpectations(repository_.get()));
    EXPECT_EQ(PassLines(), c.want);
    EXPECT_EQ(starts_, 5);
  }
}

// The workers of a step run at the same time: each waits for the other to have started.
TEST_F(ManifestKeeperTest, NodeGroupsAreAppliedConcurrently) {
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  auto meet_the_other = [&] {
    std::unique_lock lock(mutex);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, kWaitLimit, [&] { return arrived == 2; }) ? OkStatus()
                                                                       : Status(Error("alone"));
  };
  EXPECT_CALL(*repository_, GetLabels())
      .WillOnce(Return(LabelsState{{"a", {{{"k", "a"}}, {{"a1", true}}}},
                                   {"b", {{{"k", "b"}}, {{"b1", true}}}}}));
  EXPECT_CALL(*repository_, ApplyLabels)
      .Times(2)
      .WillRepeatedly(::testing::InvokeWithoutArgs(meet_the_other));
  EXPECT_CALL(*repository_, GetTaints()).WillOnce(Return(TaintsState{}));

  RunOnePass();

  EXPECT_EQ(PassLines(), (std::vector<Line>{kManifestsApplied, kLabelsApplied, kTaintsApplied}));
}

}  // namespace
}  // namespace norvane::manifestkeeper
