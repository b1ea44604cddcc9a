#include "controller/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handler/test_support.h"
#include "kube_server/kube_server.h"
#include "support/log_capture.h"

namespace norvane::controller {

struct ControllerTestPeer {
  static bool processNextItem(Controller& c, EventQueue& queue) { return c.processNextItem(queue); }
  static EventQueue& createdQueue(Controller& c) { return *c.createdQueue; }
  static void setLookup(Controller& c, Controller::StoreLookup lookup) {
    c.getByKey = std::move(lookup);
  }
};

namespace {

using namespace std::chrono_literals;
using handler::testing::LogCapture;

// Counts the handler calls in progress. Every call waits (up to 2 s) for the other handler
// of its event to arrive, so handlers run one after the other would show at most one.
struct Overlap {
  std::atomic<int> inFlight{0};
  std::atomic<int> arrived{0};
  std::atomic<int> maxInFlight{0};

  void enter() {
    int now = ++inFlight;
    int seen = maxInFlight.load();
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    ++arrived;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (arrived.load() % 2 != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    --inFlight;
  }
};

class RecordingHandler : public handler::Handler {
 public:
  struct Call {
    std::string op;
    std::string name;
    bool newIsNull;
  };

  explicit RecordingHandler(Overlap* overlap = nullptr) : overlap_(overlap) {}

  void ObjectCreated(const kube::ObjectPtr& obj) override { record("created", obj, true); }
  void ObjectDeleted(const kube::ObjectPtr& obj) override { record("deleted", obj, true); }
  void ObjectUpdated(const kube::ObjectPtr& objOld, const kube::ObjectPtr& objNew) override {
    record("updated", objOld, objNew == nullptr);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::map<std::string, int> count(const std::string& op) const {
    std::map<std::string, int> out;
    for (const Call& call : calls()) {
      if (call.op == op) ++out[call.name];
    }
    return out;
  }

 private:
  void record(const std::string& op, const kube::ObjectPtr& obj, bool newIsNull) {
    if (overlap_ != nullptr) overlap_->enter();
    std::lock_guard lock(mutex_);
    calls_.push_back({op, obj ? obj->Metadata.Name : "<null>", newIsNull});
  }

  Overlap* overlap_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

template <typename F>
bool eventually(F condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

nlohmann::json node(const std::string& name) {
  return {{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", name}}}};
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ctrl-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    ASSERT_TRUE(server.WriteKubeconfig(dir + "/kubeconfig").ok());
    auto made = kube::NewClientFromKubeconfig(dir + "/kubeconfig");
    ASSERT_TRUE(made.ok()) << made.error().message();
    client = *made;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::shared_ptr<Controller> makeController(std::chrono::milliseconds resync,
                                             Overlap* overlap = nullptr) {
    taints = std::make_shared<RecordingHandler>(overlap);
    labels = std::make_shared<RecordingHandler>(overlap);
    auto informer = kube::NewNodeInformer(client, resync, logs.logger(), RealEnv());
    return std::make_shared<Controller>(
        logs.logger(), client, informer,
        std::vector<std::shared_ptr<handler::Handler>>{taints, labels});
  }

  // Runs the controller on a thread; the returned future is ready once Run returned.
  std::future<void> start(const std::shared_ptr<Controller>& c) {
    return std::async(std::launch::async, [c, this] { c->Run(stop); });
  }

  testing::KubeServer server;
  std::string dir;
  std::shared_ptr<kube::Client> client;
  LogCapture logs;
  StopSignal stop;
  std::shared_ptr<RecordingHandler> taints;
  std::shared_ptr<RecordingHandler> labels;
};

TEST_F(ControllerTest, EveryExistingNodeIsCreatedOnceInBothHandlers) {
  for (int i = 0; i < 5; ++i) server.Store("nodes", node("worker-" + std::to_string(i)));
  Overlap overlap;
  auto c = makeController(1h, &overlap);
  auto done = start(c);

  ASSERT_TRUE(eventually(
      [&] { return labels->count("created").size() == 5 && taints->count("created").size() == 5; },
      10s));
  EXPECT_TRUE(c->HasSynced());
  stop.close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);

  for (const auto& h : {taints, labels}) {
    for (const auto& [name, n] : h->count("created")) EXPECT_EQ(n, 1) << name;
    EXPECT_TRUE(h->count("updated").empty());
    EXPECT_TRUE(h->count("deleted").empty());
  }
  // The two handlers of one event run together; the next event waits for both.
  EXPECT_EQ(overlap.maxInFlight.load(), 2);
  EXPECT_EQ(logs.withMessage("starting norvane controller").size(), 1u);
  EXPECT_EQ(logs.withMessage("norvane controller synced and ready").size(), 1u);
}

TEST_F(ControllerTest, ResyncPassesEveryNodeToObjectUpdatedWithAnAbsentNewObject) {
  server.Store("nodes", node("worker-a"));
  server.Store("nodes", node("worker-b"));
  auto c = makeController(300ms);
  auto done = start(c);

  ASSERT_TRUE(eventually(
      [&] {
        auto updates = labels->count("updated");
        return updates["worker-a"] >= 2 && updates["worker-b"] >= 2;
      },
      10s));
  stop.close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  for (const auto& call : labels->calls()) EXPECT_TRUE(call.newIsNull) << call.op;
  EXPECT_GE(taints->count("updated")["worker-a"], 2);
}

TEST_F(ControllerTest, ChangedNodeIsPassedAsAnUpdate) {
  server.Store("nodes", node("worker-a"));
  auto c = makeController(1h);
  auto done = start(c);
  ASSERT_TRUE(eventually([&] { return labels->count("created").size() == 1; }, 10s));

  nlohmann::json changed = node("worker-a");
  changed["metadata"]["labels"] = {{"tier", "web"}};
  server.Store("nodes", changed);
  ASSERT_TRUE(eventually([&] { return labels->count("updated")["worker-a"] == 1; }, 10s));
  stop.close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST_F(ControllerTest, StopBeforeSyncReportsTheTimeoutAndCallsNoHandler) {
  server.Store("nodes", node("worker-a"));
  server.FailNextLists(1000);
  testing::TempDir scratch;
  testing::CapturedFd stderrCapture(2, scratch.Path("stderr"));

  auto c = makeController(1h);
  auto done = start(c);
  ASSERT_TRUE(eventually([&] { return server.CountRequests("GET", "/api/v1/nodes") > 0; }, 10s));
  stop.close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);

  EXPECT_NE(stderrCapture.Release().find("timed out waiting for caches to sync"),
            std::string::npos);
  EXPECT_FALSE(c->HasSynced());
  EXPECT_TRUE(labels->calls().empty());
  EXPECT_TRUE(taints->calls().empty());
  EXPECT_TRUE(logs.withMessage("norvane controller synced and ready").empty());
}

TEST_F(ControllerTest, RunReturnsAfterStopWithIdleWorkers) {
  auto c = makeController(1h);
  auto done = start(c);
  ASSERT_TRUE(eventually(
      [&] { return !logs.withMessage("norvane controller synced and ready").empty(); }, 10s));
  std::this_thread::sleep_for(50ms);  // let both workers block on their empty queues
  stop.close();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST_F(ControllerTest, EventTypesAndVanishedObjects) {
  auto c = makeController(1h);
  auto worker = std::make_shared<kube::Node>();
  worker->Metadata.Name = "worker-0";
  ControllerTestPeer::setLookup(*c, [worker](const std::string& key) -> Result<kube::ObjectPtr> {
    if (key == "gone") return kube::ObjectPtr();
    return kube::ObjectPtr(worker);
  });
  EventQueue& queue = ControllerTestPeer::createdQueue(*c);

  struct Case {
    Event event;
    std::vector<std::string> wantOps;
  };
  const std::vector<Case> cases = {
      {{"worker-0", "create"}, {"created"}},
      {{"worker-0", "update"}, {"updated"}},
      {{"worker-0", "delete"}, {}},
      {{"worker-0", "Update"}, {}},
      {{"gone", "create"}, {}},
  };
  for (const Case& tc : cases) {
    queue.Add(tc.event);
    ASSERT_TRUE(ControllerTestPeer::processNextItem(*c, queue));
  }
  std::vector<std::string> ops;
  for (const auto& call : labels->calls()) {
    ops.push_back(call.op);
    EXPECT_EQ(call.name, "worker-0");
    EXPECT_TRUE(call.newIsNull);
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"created", "updated"}));
  EXPECT_EQ(taints->calls().size(), 2u);

  auto unexpected = logs.withMessage("got unexpected event type");
  ASSERT_EQ(unexpected.size(), 1u);
  EXPECT_EQ(unexpected[0]["event_type"], "Update");
  EXPECT_EQ(unexpected[0]["level"], "warn");
  auto vanished = logs.withMessage("object does not exist");
  ASSERT_EQ(vanished.size(), 1u);
  EXPECT_EQ(vanished[0]["name"], "");
  EXPECT_EQ(vanished[0]["key"], "gone");
  EXPECT_TRUE(logs.withMessage("error processing, retry").empty());
}

TEST_F(ControllerTest, FailingLookupIsTriedSixTimesThenDropped) {
  auto c = makeController(1h);
  std::atomic<int> lookups{0};
  ControllerTestPeer::setLookup(*c, [&](const std::string&) -> Result<kube::ObjectPtr> {
    ++lookups;
    return Error("store broken");
  });
  EventQueue& queue = ControllerTestPeer::createdQueue(*c);
  testing::TempDir scratch;
  testing::CapturedFd stderrCapture(2, scratch.Path("stderr"));

  const Event event{"worker-0", "create"};
  queue.Add(event);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(ControllerTestPeer::processNextItem(*c, queue));
  std::string reported = stderrCapture.Release();

  EXPECT_EQ(lookups.load(), 6);
  EXPECT_EQ(queue.NumRequeues(event), 0);
  EXPECT_EQ(queue.Len(), 0u);
  auto retries = logs.withMessage("error processing, retry");
  ASSERT_EQ(retries.size(), 5u);
  EXPECT_EQ(retries[0]["event"], "worker-0");
  EXPECT_EQ(retries[0]["error"],
            "error fetching object with key worker-0 from store: store broken");
  auto giveUp = logs.withMessage("error processing, giving up, too many retries");
  ASSERT_EQ(giveUp.size(), 1u);
  EXPECT_EQ(giveUp[0]["error"], retries[0]["error"]);
  EXPECT_NE(reported.find("error fetching object with key worker-0 from store: store broken"),
            std::string::npos);

  // Nothing is waiting any more: the queue shuts down empty.
  queue.ShutDown();
  EXPECT_FALSE(ControllerTestPeer::processNextItem(*c, queue));
  EXPECT_EQ(lookups.load(), 6);
}

}  // namespace
}  // namespace norvane::controller
