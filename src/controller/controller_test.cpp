/*
 * Runs real Controllers and checks what reaches their handlers. Events come from the nodes of a
 * test API server or are put straight into the queues, and results are read from recording
 * handlers, captured logs, stderr and the queues. The usual path is to build a controller, run it
 * on its own thread, poll with Eventually until the wanted effect shows, close the stop signal and
 * wait for Run to return, after which the counts no longer change. Stores made for the tests
 * replace the informer's cache where a look-up has to fail, find nothing or return a chosen
 * version. The informers get a fake clock, the queues the real one.
 */
#include "controller/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_env/fake_env.h"
#include "kube/store.h"
#include "kube_server/kube_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace norvane::controller {
namespace {

using namespace std::chrono_literals;
using ::norvane::testing::CapturedFd;
using ::norvane::testing::FakeEnv;
using ::norvane::testing::KubeServer;
using ::norvane::testing::LogCapture;
using ::norvane::testing::TempDir;

// Counts the handler calls in progress. Every call waits (up to 2 s) for the other handler
// of its event to arrive, so handlers run one after the other would show at most one.
struct Overlap {
  std::atomic<int> in_flight{0};
  // Total of calls so far; an odd value means that the other handler of the event has yet to come.
  std::atomic<int> arrived{0};
  std::atomic<int> max_in_flight{0};

  // For one event, the first call raises `arrived` to 1 and waits, and the second raises it to 2,
  // which lets both go with a maximum of 2. Handlers run in turn would leave the maximum at 1 once
  // the first had waited its 2 s. The even-number test relies on exactly two handlers per event
  // and on the next event starting after both have returned.
  void Enter() {
    int now = ++in_flight;
    int seen = max_in_flight.load();
    // A failed exchange loads the current maximum into `seen`, so the loop ends when `now` is
    // stored or another thread has stored at least as much. The weak form may also fail without
    // cause, which the loop absorbs.
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    // Raised after `in_flight`: when the waiting call sees an even number, its partner is already
    // counted as in flight, so the peak of 2 can't be missed.
    ++arrived;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (arrived.load() % 2 != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    --in_flight;
  }
};

// Writes down its calls in order. Handler threads add to the list while the test's thread reads
// it, hence the mutex.
class RecordingHandler : public handler::Handler {
 public:
  struct Call {
    std::string op;
    std::string name;
    // Record is given true for created and deleted calls, which have no second object.
    bool new_is_null;
  };

  // Without an Overlap, calls are recorded at once and wait for nobody.
  explicit RecordingHandler(Overlap* overlap = nullptr) : overlap_(overlap) {}

  void ObjectCreated(const kube::ObjectPtr& obj) override { Record("created", obj, true); }
  void ObjectDeleted(const kube::ObjectPtr& obj) override { Record("deleted", obj, true); }
  void ObjectUpdated(const kube::ObjectPtr& obj_old, const kube::ObjectPtr& obj_new) override {
    Record("updated", obj_old, obj_new == nullptr);
  }

  // Returns a copy made under the lock, so the caller can walk through it while further calls are
  // recorded.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Calls of `op` by node name.
  std::map<std::string, int> Count(const std::string& op) const {
    std::map<std::string, int> out;
    // Calls() takes and releases the lock itself; locking mutex_ here as well would deadlock,
    // since std::mutex is not recursive.
    for (const Call& call : Calls()) {
      if (call.op == op) ++out[call.name];
    }
    return out;
  }

 private:
  void Record(const std::string& op, const kube::ObjectPtr& obj, bool new_is_null) {
    // Comes before the lock because it may wait up to 2 s, during which Calls() would be blocked.
    if (overlap_ != nullptr) overlap_->Enter();
    std::lock_guard lock(mutex_);
    calls_.push_back({op, obj ? obj->Metadata.Name : "<null>", new_is_null});
  }

  Overlap* overlap_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// A cache of its own: "worker-0" under every key but "gone", which has nothing; or, with a
// failure, that failure for every look-up.
class FakeStore : public kube::StoreReader {
 public:
  explicit FakeStore(std::optional<Error> failure = std::nullopt)
      : failure_(std::move(failure)), worker_(std::make_shared<kube::Node>()) {
    worker_->Metadata.Name = "worker-0";
  }

  Result<kube::ObjectPtr> GetByKey(const std::string& key) const override {
    // Counted before the outcome is chosen, so failed look-ups are included; the test of the
    // retries relies on that.
    ++lookups_;
    if (failure_) return *failure_;
    // An unknown key is a success holding a null pointer, not an error, which is how processItem
    // tells a vanished node from a broken store.
    if (key == "gone") return kube::ObjectPtr();
    return kube::ObjectPtr(worker_);
  }
  std::vector<kube::ObjectPtr> List() const override { return {worker_}; }

  int Lookups() const { return lookups_.load(); }

 private:
  const std::optional<Error> failure_;
  const std::shared_ptr<kube::Node> worker_;
  // Mutable because GetByKey is const, and atomic because the worker threads call it.
  mutable std::atomic<int> lookups_{0};
};

// Polls `condition` until it holds or `timeout` passes (real time: the informer's threads and
// the API server's answers take their own time).
template <typename F>
bool Eventually(F condition, std::chrono::milliseconds timeout) {
  // The condition is checked before the deadline, so it runs at least once. It runs on the
  // caller's thread in every round and may have effects of its own, such as moving the fake clock.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

nlohmann::json NodeJson(const std::string& name) {
  return {{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", name}}}};
}

class ControllerTest : public ::testing::Test {
 protected:
  // The client finds the test server through a kubeconfig written for it. A failed ASSERT here
  // keeps the test body from running.
  void SetUp() override {
    const std::string kubeconfig = dir_.Path("kubeconfig");
    ASSERT_TRUE(server_.WriteKubeconfig(kubeconfig).ok());
    auto made = kube::NewClientFromKubeconfig(kubeconfig, RealEnv());
    ASSERT_TRUE(made.ok()) << made.error().message();
    client_ = *made;
  }

  // A controller over the test server's Nodes with the queues of this fixture. Nodes are
  // looked up in `store` when given, else in the informer's cache.
  std::shared_ptr<Controller> MakeController(std::chrono::milliseconds resync,
                                             Overlap* overlap = nullptr,
                                             std::shared_ptr<const kube::StoreReader> store = {}) {
    // Each call makes new handlers and replaces the fixture's, so `taints_` and `labels_` belong
    // to the controller built last.
    taints_ = std::make_shared<RecordingHandler>(overlap);
    labels_ = std::make_shared<RecordingHandler>(overlap);
    auto informer = kube::NewNodeInformer(client_, resync, logs_.Logger(), env_);
    // Has to happen before `informer` is moved into the controller below.
    if (!store) store = informer->GetStore();
    // Drift, recorder and own writes are left at their null defaults, so no end-of-pass marker is
    // queued and no cached copy is held back as too old.
    return std::make_shared<Controller>(
        logs_.Logger(), client_, created_queue_, updated_queue_, std::move(informer),
        std::move(store), std::vector<std::shared_ptr<handler::Handler>>{taints_, labels_});
  }

  // Runs the controller on a thread; the returned future is ready once Run returned.
  std::future<void> Start(const std::shared_ptr<Controller>& c) {
    // std::launch::async forces a thread of its own; a deferred call would not start until someone
    // waited for its result. The lambda keeps the controller alive, but reaches `stop_` through
    // the fixture, so Run must have returned before the fixture is destroyed.
    return std::async(std::launch::async, [c, this] { c->Run(stop_); });
  }

  KubeServer server_;
  TempDir dir_;
  std::shared_ptr<kube::Client> client_;
  LogCapture logs_;
  // Given to the informers, so that a test can let a resync period pass without waiting for it.
  std::shared_ptr<FakeEnv> env_ = std::make_shared<FakeEnv>();
  StopSignal stop_;
  // On the real clock, so that delayed retries come due without the test having to move the time.
  std::shared_ptr<EventQueue> created_queue_ = std::make_shared<EventQueue>(RealEnv());
  std::shared_ptr<EventQueue> updated_queue_ = std::make_shared<EventQueue>(RealEnv());
  std::shared_ptr<RecordingHandler> taints_;
  std::shared_ptr<RecordingHandler> labels_;
};

TEST_F(ControllerTest, EveryExistingNodeIsCreatedOnceInBothHandlers) {
  for (int i = 0; i < 5; ++i) server_.Store("nodes", NodeJson("worker-" + std::to_string(i)));
  Overlap overlap;
  // The resync period is an hour on the fake clock, which this test never advances, so an
  // "updated" call could not be put down to a resync.
  auto c = MakeController(1h, &overlap);
  auto done = Start(c);

  ASSERT_TRUE(Eventually(
      [&] {
        // Count has one entry per node name, so a size of 5 means five different nodes; how often
        // each was passed is checked after the stop.
        return labels_->Count("created").size() == 5 && taints_->Count("created").size() == 5;
      },
      10s));
  EXPECT_TRUE(c->HasSynced());
  stop_.Close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);

  for (const auto& h : {taints_, labels_}) {
    for (const auto& [name, n] : h->Count("created")) EXPECT_EQ(n, 1) << name;
    EXPECT_TRUE(h->Count("updated").empty());
    EXPECT_TRUE(h->Count("deleted").empty());
  }
  // The two handlers of one event run together; the next event waits for both.
  EXPECT_EQ(overlap.max_in_flight.load(), 2);
  EXPECT_EQ(logs_.WithMessage("starting norvane controller").size(), 1u);
  EXPECT_EQ(logs_.WithMessage("norvane controller synced and ready").size(), 1u);
}

TEST_F(ControllerTest, ResyncPassesEveryNodeToObjectUpdatedWithAnAbsentNewObject) {
  server_.Store("nodes", NodeJson("worker-a"));
  server_.Store("nodes", NodeJson("worker-b"));
  auto c = MakeController(300ms);
  auto done = Start(c);

  ASSERT_TRUE(Eventually(
      [&] {
        // Advanced in every round of the poll, about 20 ms apart, so a period that passes before
        // the informer is ready for it does no harm.
        env_->Advance(300ms);  // a resync period on the environment's clock
        // A copy, so the look-ups below may insert zeros for nodes not yet updated without
        // touching the handler's record.
        auto updates = labels_->Count("updated");
        return updates["worker-a"] >= 2 && updates["worker-b"] >= 2;
      },
      10s));
  stop_.Close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  for (const auto& call : labels_->Calls()) EXPECT_TRUE(call.new_is_null) << call.op;
  // A lower bound, as the number of resyncs depends on how many rounds the poll took.
  EXPECT_GE(taints_->Count("updated")["worker-a"], 2);
}

TEST_F(ControllerTest, ChangedNodeIsPassedAsAnUpdate) {
  server_.Store("nodes", NodeJson("worker-a"));
  auto c = MakeController(1h);
  auto done = Start(c);
  // The change must wait for the first pass: stored before the initial list, it would simply be
  // part of the created node.
  ASSERT_TRUE(Eventually([&] { return labels_->Count("created").size() == 1; }, 10s));

  nlohmann::json changed = NodeJson("worker-a");
  changed["metadata"]["labels"] = {{"tier", "web"}};
  server_.Store("nodes", changed);
  // Exactly one update fits the single change, as the clock stands still and no resync adds
  // another.
  ASSERT_TRUE(Eventually([&] { return labels_->Count("updated")["worker-a"] == 1; }, 10s));
  stop_.Close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST_F(ControllerTest, StopBeforeSyncReportsTheTimeoutAndCallsNoHandler) {
  server_.Store("nodes", NodeJson("worker-a"));
  // Far more failures than the informer can use up during the test, so its cache doesn't sync.
  server_.FailNextLists(1000);
  TempDir scratch;
  // Descriptor 2 is stderr, where the error handed to kube::HandleError is expected; the capture
  // has to be in place before the controller starts.
  CapturedFd stderr_capture(2, scratch.Path("stderr"));

  auto c = MakeController(1h);
  auto done = Start(c);
  // Makes sure that the informer has begun to ask for nodes, so the stop comes in the middle of
  // its attempts and not before them.
  ASSERT_TRUE(Eventually([&] { return server_.CountRequests("GET", "/api/v1/nodes") > 0; }, 10s));
  stop_.Close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);

  EXPECT_NE(stderr_capture.Release().find("timed out waiting for caches to sync"),
            std::string::npos);
  EXPECT_FALSE(c->HasSynced());
  EXPECT_TRUE(labels_->Calls().empty());
  EXPECT_TRUE(taints_->Calls().empty());
  EXPECT_TRUE(logs_.WithMessage("norvane controller synced and ready").empty());
}

// Run can join its workers only if shutting down an empty queue makes Get return, which is what
// this test depends on.
TEST_F(ControllerTest, RunReturnsAfterStopWithIdleWorkers) {
  auto c = MakeController(1h);
  auto done = Start(c);
  ASSERT_TRUE(Eventually(
      [&] { return !logs_.WithMessage("norvane controller synced and ready").empty(); }, 10s));
  std::this_thread::sleep_for(50ms);  // let both workers block on their empty queues
  stop_.Close();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST_F(ControllerTest, EventTypesAndVanishedObjects) {
  // The API server has no nodes here, so the informer adds no Events of its own and the handlers
  // see just those queued below.
  auto c = MakeController(1h, nullptr, std::make_shared<FakeStore>());
  // Queued before the start, they wait for the cache to sync, as the initial list's do.
  for (const Event& event : std::vector<Event>{{"worker-0", "create"},
                                               {"worker-0", "update"},
                                               {"worker-0", "delete"},
                                               {"worker-0", "Update"},
                                               {"gone", "create"}}) {
    // All five go into the created queue, even the updates: processItem chooses by the Event's
    // type, not by the queue it came from.
    created_queue_->Add(event);
  }
  auto done = Start(c);
  // One worker takes a queue's Events in order: the last one's line tells that all were taken.
  ASSERT_TRUE(Eventually([&] { return !logs_.WithMessage("object does not exist").empty(); }, 10s));
  stop_.Close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);

  std::vector<std::string> ops;
  for (const auto& call : labels_->Calls()) {
    ops.push_back(call.op);
    EXPECT_EQ(call.name, "worker-0");
    EXPECT_TRUE(call.new_is_null);
  }
  // Two of the five Events reach the handlers: "delete" asks for no work, "Update" differs in case
  // from the known type, and the key "gone" finds no node.
  EXPECT_EQ(ops, (std::vector<std::string>{"created", "updated"}));
  EXPECT_EQ(taints_->Calls().size(), 2u);

  auto unexpected = logs_.WithMessage("got unexpected event type");
  ASSERT_EQ(unexpected.size(), 1u);
  EXPECT_EQ(unexpected[0]["event_type"], "Update");
  EXPECT_EQ(unexpected[0]["level"], "warn");
  auto vanished = logs_.WithMessage("object does not exist");
  ASSERT_EQ(vanished.size(), 1u);
  EXPECT_EQ(vanished[0]["name"], "");
  EXPECT_EQ(vanished[0]["key"], "gone");
  // None of the skipped Events counts as a failure, so nothing was queued again.
  EXPECT_TRUE(logs_.WithMessage("error processing, retry").empty());
}

TEST_F(ControllerTest, FailingLookupIsTriedSixTimesThenDropped) {
  auto store = std::make_shared<FakeStore>(Error("store broken"));
  auto c = MakeController(1h, nullptr, store);
  TempDir scratch;
  CapturedFd stderr_capture(2, scratch.Path("stderr"));

  const Event event{"worker-0", "create"};
  created_queue_->Add(event);
  auto done = Start(c);
  // The give-up line is logged before the queue forgets the Event, so the counts are compared only
  // after Run has returned.
  ASSERT_TRUE(Eventually(
      [&] { return !logs_.WithMessage("error processing, giving up, too many retries").empty(); },
      10s));
  // Nothing is waiting any more: the queue shuts down empty and no look-up follows.
  stop_.Close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  std::string reported = stderr_capture.Release();

  // One first try and the five requeues that kMaxRequeues allows.
  EXPECT_EQ(store->Lookups(), 6);
  // Back at zero because giving up also forgets the Event; without that the count would still be
  // 5.
  EXPECT_EQ(created_queue_->NumRequeues(event), 0);
  EXPECT_EQ(created_queue_->Len(), 0u);
  auto retries = logs_.WithMessage("error processing, retry");
  // Only the five failures followed by another try log this line; the sixth logs that it gives up.
  ASSERT_EQ(retries.size(), 5u);
  EXPECT_EQ(retries[0]["event"], "worker-0");
  EXPECT_EQ(retries[0]["error"],
            "error fetching object with key worker-0 from store: store broken");
  auto give_up = logs_.WithMessage("error processing, giving up, too many retries");
  ASSERT_EQ(give_up.size(), 1u);
  EXPECT_EQ(give_up[0]["error"], retries[0]["error"]);
  EXPECT_NE(reported.find("error fetching object with key worker-0 from store: store broken"),
            std::string::npos);
}

// A handler whose first call is held until released; it counts its calls.
class HeldHandler : public handler::Handler {
 public:
  void ObjectCreated(const kube::ObjectPtr&) override {
    // The increment is atomic, so exactly one call is the first. It reports its arrival through
    // `entered` and waits for `release`, at most 10 s, so that a failing test can still end. Later
    // calls return at once.
    if (++calls == 1) {
      entered.Close();
      release.WaitFor(10s);
    }
  }
  void ObjectDeleted(const kube::ObjectPtr&) override {}
  void ObjectUpdated(const kube::ObjectPtr&, const kube::ObjectPtr&) override {}

  StopSignal entered;
  StopSignal release;
  std::atomic<int> calls{0};
};

// When the stop fires while Events wait, a draining controller handles them all before it
// ends; a dropping one finishes only the Event in hand.
TEST_F(ControllerTest, TheEventsWaitingAtTheStopAreDrainedOrDropped) {
  struct Case {
    std::string name;
    Controller::OnStop on_stop;
    // Calls expected of the single handler, which equals the number of Events handled.
    int handled;
  };
  const std::vector<Case> cases = {
      {"drain", Controller::OnStop::kDrain, 4},
      {"drop", Controller::OnStop::kDrop, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<HeldHandler>();
    // Each case needs a queue and a stop signal of its own, since the run before has shut down the
    // one and closed the other.
    auto created = std::make_shared<EventQueue>(RealEnv());
    StopSignal stop;
    auto controller = std::make_shared<Controller>(
        logs_.Logger(), client_, created, std::make_shared<EventQueue>(RealEnv()),
        kube::NewNodeInformer(client_, 1h, logs_.Logger(), env_), std::make_shared<FakeStore>(),
        std::vector<std::shared_ptr<handler::Handler>>{held});
    // Queued before Run, so that b, c and d are waiting while the handler is held in a.
    for (const char* key : {"a", "b", "c", "d"}) created->Add(Event{key, "create"});
    auto done = std::async(std::launch::async, [&] { controller->Run(stop, c.on_stop); });
    ASSERT_TRUE(held->entered.WaitFor(10s));
    // Closed before the handler is released: when the worker returns to its loop, the stop is
    // already visible. A draining worker then goes on to b, c and d for 4 calls, while a dropping
    // one ends after a with 1.
    stop.Close();
    held->release.Close();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(held->calls, c.handled);
  }
}

// Holds each call for a while and records how many calls were in progress at once.
class HoldingHandler : public handler::Handler {
 public:
  // The counters are references, so several handlers given the same pair measure their calls
  // together.
  explicit HoldingHandler(std::atomic<int>& in_flight, std::atomic<int>& most)
      : in_flight_(in_flight), most_(most) {}
  void ObjectCreated(const kube::ObjectPtr&) override { Hold(); }
  void ObjectDeleted(const kube::ObjectPtr&) override {}
  void ObjectUpdated(const kube::ObjectPtr&, const kube::ObjectPtr&) override { Hold(); }
  int Calls() const { return calls_.load(); }

 private:
  void Hold() {
    const int now = ++in_flight_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    // Long enough for a second pass that did not wait its turn to overlap this one and raise the
    // maximum above 2.
    std::this_thread::sleep_for(200ms);
    --in_flight_;
    // Raised after the hold, so a test that sees the full count knows that the holds are over.
    ++calls_;
  }
  std::atomic<int>& in_flight_;
  std::atomic<int>& most_;
  std::atomic<int> calls_{0};
};

// "worker-0" at a resourceVersion the test sets.
class VersionedStore : public kube::StoreReader {
 public:
  void Set(const std::string& version) {
    // Builds a new node instead of changing the old one, which a worker may still be reading
    // through a pointer it got earlier.
    auto node = std::make_shared<kube::Node>();
    node->Metadata.Name = "worker-0";
    node->Metadata.ResourceVersion = version;
    std::lock_guard lock(mutex_);
    node_ = node;
  }
  // The key is ignored. Before the first Set the result is a null pointer, which the controller
  // takes for a vanished node.
  Result<kube::ObjectPtr> GetByKey(const std::string&) const override {
    std::lock_guard lock(mutex_);
    return kube::ObjectPtr(node_);
  }
  std::vector<kube::ObjectPtr> List() const override { return {GetByKey("worker-0").value()}; }

 private:
  mutable std::mutex mutex_;
  kube::ObjectPtr node_;
};

// Adds controllers whose two handlers hold their calls and share one pair of counters, to show how
// passes overlap or take turns.
class ControllerPassesTest : public ControllerTest {
 protected:
  std::shared_ptr<Controller> MakeWith(std::shared_ptr<const kube::StoreReader> store,
                                       std::shared_ptr<handler::OwnWrites> own_writes = nullptr) {
    handlers_ = {std::make_shared<HoldingHandler>(in_flight_, most_),
                 std::make_shared<HoldingHandler>(in_flight_, most_)};
    return std::make_shared<Controller>(
        logs_.Logger(), client_, created_queue_, updated_queue_,
        kube::NewNodeInformer(client_, 1h, logs_.Logger(), env_), std::move(store),
        std::vector<std::shared_ptr<handler::Handler>>(handlers_.begin(), handlers_.end()), nullptr,
        nullptr, std::move(own_writes));
  }
  // Sums both handlers, so one complete pass adds 2.
  int Calls() const { return handlers_[0]->Calls() + handlers_[1]->Calls(); }

  std::atomic<int> in_flight_{0};
  std::atomic<int> most_{0};
  std::vector<std::shared_ptr<HoldingHandler>> handlers_;
};

// The two workers hold a "create" and an "update" Event of one node: its passes take turns,
// each with both handlers at once.
TEST_F(ControllerPassesTest, PassesOfOneNodeTakeTurns) {
  auto c = MakeWith(std::make_shared<FakeStore>());
  // One Event in each queue, so that both workers have the same node in hand at about the same
  // time.
  created_queue_->Add(Event{"worker-0", "create"});
  updated_queue_->Add(Event{"worker-0", "update"});
  auto done = Start(c);
  // Two passes with two handlers each make 4 calls.
  ASSERT_TRUE(Eventually([&] { return Calls() == 4; }, 10s));
  stop_.Close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // Both bounds matter: 1 would mean that the handlers of a pass ran one after the other, 3 or 4
  // that the two passes overlapped.
  EXPECT_EQ(most_.load(), 2);
}

// A copy older than the daemon's own last write of the node is not passed: the write's echo
// brings the node again.
TEST_F(ControllerPassesTest, ACopyBehindOwnWritesIsLeftToTheirEcho) {
  auto store = std::make_shared<VersionedStore>();
  auto own_writes = std::make_shared<handler::OwnWrites>();
  auto written = std::make_shared<kube::Node>();
  written->Metadata.Name = "worker-0";
  written->Metadata.ResourceVersion = "7";
  // Stands for a write of the daemon's that the API server answered with version 7.
  own_writes->Remember(written);
  auto c = MakeWith(store, own_writes);
  auto done = Start(c);

  // The store is still empty when the controller starts, but nothing is looked up until the Event
  // below is queued, so the version has to be set first.
  store->Set("5");
  updated_queue_->Add(Event{"worker-0", "update"});
  // A skipped pass calls no handler, so its log line is the only sign to wait for.
  ASSERT_TRUE(Eventually(
      [&] {
        return !logs_
                    .WithMessage(
                        "the cached node is older than this daemon's last write of "
                        "it, left to its echo")
                    .empty();
      },
      10s));
  // The line is logged once the pass has been given up, so a zero here doesn't merely mean that
  // the handlers have yet to start.
  EXPECT_EQ(Calls(), 0);
  // Plays the write's echo: the cached copy is now at 7, no older than the write, so the same
  // Event goes through and both handlers are called.
  store->Set("7");
  updated_queue_->Add(Event{"worker-0", "update"});
  ASSERT_TRUE(Eventually([&] { return Calls() == 2; }, 10s));
  stop_.Close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace norvane::controller
