// The recorder against the real API server of NORVANE_TEST_KUBECONFIG (what lands in the
// cluster), and against doubles of the client for what the server cannot do on demand: stay
// silent, refuse every write.

#include "events/recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake_env/fake_env.h"
#include "kube/kubeconfig.h"
#include "kube/rest_client.h"
#include "mocks/mock_client.h"
#include "support/log_capture.h"
#include "support/real_cluster.h"

namespace norvane::events {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::_;
using ::testing::Return;

// Holds one counter for each outcome. The recorder keeps raw pointers to them, so a Counters must
// outlive its recorder; the tests declare it first.
struct Counters {
  metrics::Counter created, aggregated, queue_full, rate_limited, write_error, shutdown;
  RecorderMetrics Metrics() {
    // Positional, so the order must follow the fields of RecorderMetrics, or a test would read the
    // wrong counter.
    return {&created, &aggregated, &queue_full, &rate_limited, &write_error, &shutdown};
  }
};

RecorderOptions Options(Counters& counters) {
  return {.component = "norvane", .instance = "host-a", .metrics = counters.Metrics()};
}

// Runs against a live cluster and skips without one. The events belong to a made-up node name,
// built from the process id and a random number, which lets TearDown find and delete just those.
class RecorderRealServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto kubeconfig = testing::RealClusterKubeconfig();
    if (!kubeconfig) GTEST_SKIP() << testing::kNoRealCluster;
    auto config = kube::LoadKubeconfig(*kubeconfig);
    ASSERT_TRUE(config.ok()) << config.error().message();
    auto client = kube::RestClient::New(*config, RealEnv());
    ASSERT_TRUE(client.ok()) << client.error().message();
    api_ = *client;
    node_ = "norvane-events-" + std::to_string(::getpid()) + "-" +
            std::to_string(std::random_device()() % 100000);
  }
  void TearDown() override {
    // TearDown runs even when SetUp skipped or failed, and then there may be no client.
    if (!api_) return;
    for (const json& event : Events()) {
      (void)api_->Delete("/api/v1/namespaces/default/events/" +
                         event["metadata"]["name"].get<std::string>());
    }
  }

  // The Events of this test's node, as `kubectl describe node` finds them.
  std::vector<json> Events() {
    // %3D is an encoded equals sign inside the selector's value. The uid is matched against the
    // node's name because NodeReference puts it there.
    auto list = api_->Get(
        "/api/v1/namespaces/default/events?fieldSelector=involvedObject.kind%3DNode,"
        "involvedObject.name%3D" +
        node_ + ",involvedObject.uid%3D" + node_);
    EXPECT_TRUE(list.ok()) << list.error().message();
    if (!list.ok()) return {};
    return json::parse(*list)["items"].get<std::vector<json>>();
  }

  std::shared_ptr<kube::RestClient> api_;
  std::string node_;
  testing::LogCapture log_;
};

// Three equal events become one POST and two patches, and an event with another reason a second
// POST. Deleting the first Event through the API then plays the part of its expiry.
TEST_F(RecorderRealServerTest, RepeatsRaiseTheCountOfOneEventAndAnExpiredOneStartsAgain) {
  Counters counters;
  Recorder recorder(api_, Options(counters), RealEnv(), log_.Logger());
  recorder.Start();
  for (int i = 0; i < 3; ++i) {
    recorder.Record(NodeReference(node_), "Normal", "LabelsRestored", "set tier=gpu");
  }
  recorder.Record(NodeReference(node_), "Normal", "TaintsRestored", "added a=b:NoSchedule");
  // The writes happen on the recorder's thread, so poll until all four are accounted for. A write
  // error ends the wait too, since the sum would then never reach 4.
  while (counters.created.Value() + counters.aggregated.Value() < 4 &&
         counters.write_error.Value() == 0) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(counters.created.Value(), 2u);
  EXPECT_EQ(counters.aggregated.Value(), 2u);

  std::vector<json> events = Events();
  ASSERT_EQ(events.size(), 2u);
  std::map<std::string, json> by_reason;
  for (const json& event : events) by_reason[event["reason"]] = event;
  const json& labels = by_reason["LabelsRestored"];
  EXPECT_EQ(labels["count"], 3);
  EXPECT_EQ(labels["message"], "set tier=gpu");
  EXPECT_EQ(labels["type"], "Normal");
  EXPECT_EQ(labels["source"], (json{{"component", "norvane"}, {"host", "host-a"}}));
  EXPECT_EQ(labels["reportingComponent"], "norvane");
  EXPECT_EQ(labels["reportingInstance"], "host-a");
  EXPECT_EQ(labels["involvedObject"]["kind"], "Node");
  EXPECT_THAT(labels["lastTimestamp"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
  EXPECT_EQ(by_reason["TaintsRestored"]["count"], 1);

  // The server forgot the Event (its time to live ran out): the next repeat makes a new one
  // that goes on counting.
  ASSERT_TRUE(api_->Delete("/api/v1/namespaces/default/events/" +
                           labels["metadata"]["name"].get<std::string>())
                  .ok());
  // The patch of the deleted Event gets a 404, so Write posts a new one with count 3 + 1 = 4.
  recorder.Record(NodeReference(node_), "Normal", "LabelsRestored", "set tier=gpu");
  recorder.Stop();
  EXPECT_EQ(counters.write_error.Value(), 0u);
  events = Events();
  ASSERT_EQ(events.size(), 2u);
  for (const json& event : events) {
    if (event["reason"] == "LabelsRestored") {
      EXPECT_EQ(event["count"], 4);
    }
  }
}

// Passes chosen times to Allow, so no real waiting is needed. With a 5-minute period, 5 minutes
// earn a whole token, while 4 minutes earn 0.8, which is below the 1 that Allow asks for.
TEST(SpamFilterTest, EachObjectHasItsOwnBucketThatRefillsOverTime) {
  struct Case {
    const char* name;
    int burst;
    int taken_at_once;        // from one object at the start
    Env::Duration then_wait;  // before one more
    bool one_more_allowed;
  };
  // In the first case the 24 taken leave one token of 25, which the extra call uses; in the second
  // none is left.
  const Case cases[] = {
      {"the burst passes", 25, 24, 0s, true},
      {"beyond the burst is refused", 25, 25, 0s, false},
      {"a refill period earns one", 25, 25, 5min, true},
      {"less than a period earns none", 25, 25, 4min, false},
  };
  for (const Case& c : cases) {
    SpamFilter filter(c.burst, 5min, 10);
    Env::MonoTime now{};
    for (int i = 0; i < c.taken_at_once; ++i) EXPECT_TRUE(filter.Allow("n1", now)) << c.name;
    EXPECT_TRUE(filter.Allow("n2", now)) << c.name << ": another object is not limited";
    EXPECT_EQ(filter.Allow("n1", now + c.then_wait), c.one_more_allowed) << c.name;
  }
}

// A client whose writes wait until it is released or the recorder cancels them.
class StalledClient final : public kube::Client {
 public:
  Result<std::string> Get(std::string_view) override { return Error("unused"); }
  Result<std::string> Patch(std::string_view, kube::PatchType, std::string_view) override {
    return Error("unused");
  }
  Result<std::string> Put(std::string_view, std::string_view) override { return Error("unused"); }
  // Counts the call first, so a test can tell that a write is under way, then blocks, checking
  // about every millisecond for cancellation. The cancelled error is of the kind the recorder
  // counts as a shutdown drop.
  Result<std::string> Post(std::string_view, std::string_view) override {
    ++posts;
    while (!release.WaitFor(1ms)) {
      if (cancel != nullptr && cancel->Closed()) return Error::Wrap("POST", kube::errCanceled);
    }
    return std::string("{}");
  }
  Status Watch(std::string_view, const std::function<void(std::string_view)>&,
               const StopSignal&) override {
    return Error("unused");
  }
  std::shared_ptr<Client> CancelledBy(const StopSignal& signal) override {
    // Keeps the address of the recorder's own signal, valid only while that recorder lives. It is
    // set in the recorder's constructor, before the writing thread exists, so Post may read it
    // without a lock.
    cancel = &signal;
    return shared_from_this();
  }

  StopSignal release;
  std::atomic<int> posts{0};
  const StopSignal* cancel = nullptr;
};

TEST(RecorderTest, AStalledApiNeverHoldsUpRecordAndAFullQueueDrops) {
  auto client = std::make_shared<StalledClient>();
  Counters counters;
  RecorderOptions options = Options(counters);
  options.queue_capacity = 3;
  testing::LogCapture log;
  Recorder recorder(client, options, RealEnv(), log.Logger());
  recorder.Start();
  // The thread must have taken this event off the queue before the others come, or it would fill
  // one of the three places.
  recorder.Record(NodeReference("n0"), "Normal", "LabelsRestored", "in flight");
  while (client->posts == 0) std::this_thread::sleep_for(1ms);
  for (int i = 1; i <= 5; ++i) {
    recorder.Record(NodeReference("n" + std::to_string(i)), "Normal", "LabelsRestored", "x");
  }
  // Of the five events three fit the queue, so 5 - 3 = 2 are dropped.
  EXPECT_EQ(counters.queue_full.Value(), 2u);
  // The signal stays closed, so later posts do not block either: the one in flight and the three
  // queued make 4 created.
  client->release.Close();
  recorder.Stop();
  EXPECT_EQ(counters.created.Value(), 4u);
  EXPECT_EQ(counters.shutdown.Value(), 0u);
}

TEST(RecorderTest, StopAbandonsWhatTheDrainTimeDidNotWrite) {
  auto client = std::make_shared<StalledClient>();
  auto env = std::make_shared<testing::FakeEnv>();
  Counters counters;
  RecorderOptions options = Options(counters);
  options.drain = 2s;
  testing::LogCapture log;
  Recorder recorder(client, options, env, log.Logger());
  recorder.Start();
  for (int i = 0; i < 3; ++i) {
    recorder.Record(NodeReference("n" + std::to_string(i)), "Normal", "LabelsRestored", "x");
  }
  std::thread stopping([&] { recorder.Stop(); });
  // Stop must have fixed its deadline and be waiting before the clock moves. Otherwise it would
  // count its two seconds from the later time, and nothing would advance the clock again.
  ASSERT_TRUE(env->AwaitWaiters(1));
  env->Advance(2s);
  stopping.join();
  EXPECT_EQ(counters.shutdown.Value(), 3u);  // the one under way and the two waiting
  recorder.Record(NodeReference("n9"), "Normal", "LabelsRestored", "after the stop");
  EXPECT_EQ(counters.shutdown.Value(), 4u);
  EXPECT_EQ(counters.created.Value(), 0u);
}

TEST(RecorderTest, AFailedWriteIsCountedByItsCause) {
  struct Case {
    const char* name;
    Error error;
    // A pointer to member, so each case names the counter its error must raise.
    metrics::Counter Counters::*counted;
  };
  const Case cases[] = {
      {"refused", Error("events is forbidden", 403), &Counters::write_error},
      {"server error", Error("etcdserver: request timed out", 500), &Counters::write_error},
      {"leadership over", Error::Wrap("POST", kube::errNotLeader), &Counters::shutdown},
  };
  for (const Case& c : cases) {
    auto client = std::make_shared<testing::MockClient>();
    // Nothing has been written for this key yet, so the recorder goes straight to Post.
    EXPECT_CALL(*client, Post(_, _)).WillOnce(Return(c.error));
    Counters counters;
    testing::LogCapture log;
    Recorder recorder(client, Options(counters), RealEnv(), log.Logger());
    recorder.Start();
    recorder.Record(NodeReference("n1"), "Normal", "TaintsRestored", "x");
    // Stop lets the queue drain first, so the write has been tried before the counters are read.
    recorder.Stop();
    EXPECT_EQ((counters.*c.counted).Value(), 1u) << c.name;
    EXPECT_EQ(counters.created.Value(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace norvane::events
