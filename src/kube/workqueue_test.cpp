/*
 * Tests the work queues in three ways. Ordering rules are written as scripts of steps, played on
 * one thread against a fake clock, so delays take no real time and each result is exact. Blocking
 * and waking use real threads, joined before their results are read. The rate-limiting tests add
 * failure counts and metrics, and a final stress test lets producers and workers race on a real
 * clock to check that an item has one worker at a time and none is lost.
 */
#include "kube/workqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_env/fake_env.h"

namespace norvane::kube {
namespace {

using namespace std::chrono_literals;

// One step of a queue script. For kGet, `item` is what Get must return ("" = shut down);
// for kLen, `len` is the expected length.
struct Step {
  enum Op { kAdd, kAddAfter, kGet, kDone, kShutDown, kLen, kStep } op;
  std::string item;
  // For kAddAfter the item's delay, for kStep how far the clock moves.
  Env::Duration delay{};
  std::size_t len = 0;
};

// These helpers build steps and touch no queue, so a script reads like the calls it stands for.
Step Add(std::string item) { return {Step::kAdd, std::move(item)}; }
Step AddAfter(std::string item, Env::Duration d) { return {Step::kAddAfter, std::move(item), d}; }
Step Get(std::string want) { return {Step::kGet, std::move(want)}; }
Step Done(std::string item) { return {Step::kDone, std::move(item)}; }
Step ShutDown() { return {Step::kShutDown, ""}; }
Step Len(std::size_t n) { return {Step::kLen, "", {}, n}; }
Step Advance(Env::Duration d) { return {Step::kStep, "", d}; }

struct Script {
  std::string name;
  std::vector<Step> steps;
};

// Plays one script on a fresh queue and clock. A failed ASSERT returns from this function only, so
// the remaining scripts still run.
void RunScript(const Script& script) {
  auto env = std::make_shared<testing::FakeEnv>();
  WorkQueue<std::string> queue(env);
  for (std::size_t i = 0; i < script.steps.size(); ++i) {
    const Step& s = script.steps[i];
    SCOPED_TRACE(script.name + ", step " + std::to_string(i));
    switch (s.op) {
      case Step::kAdd:
        queue.Add(s.item);
        break;
      case Step::kAddAfter:
        queue.AddAfter(s.item, s.delay);
        break;
      case Step::kGet: {
        // A Get that would block is a script error; Len tells first.
        ASSERT_TRUE(queue.Len() > 0 || queue.ShuttingDown()) << "Get would block";
        std::optional<std::string> got = queue.Get();
        // nullopt is turned into "", which is why no script may use "" as a real item.
        EXPECT_EQ(got.value_or(""), s.item);
        break;
      }
      case Step::kDone:
        queue.Done(s.item);
        break;
      case Step::kShutDown:
        queue.ShutDown();
        break;
      case Step::kLen:
        // Len first moves delayed items whose time has come into the queue, so it sees the effect
        // of an Advance without a Get.
        EXPECT_EQ(queue.Len(), s.len);
        break;
      case Step::kStep:
        env->Advance(s.delay);
        break;
    }
  }
}

TEST(WorkQueueTest, Semantics) {
  // Two cases worth tracing. In "requeued item goes to the back", the second add of "a" is only
  // noted while "a" is processing; "b" queues at once and "a" follows at Done, so "b" comes out
  // first. In "later delay does not postpone", the 50 ms add is dropped in favour of the 10 ms
  // one, and the last Len(0) shows that it does not turn up later.
  const std::vector<Script> scripts = {
      {"fifo", {Add("a"), Add("b"), Add("c"), Get("a"), Get("b"), Get("c"), Len(0)}},
      {"waiting item absorbs a second add",
       {Add("a"), Add("b"), Add("a"), Len(2), Get("a"), Get("b"), Len(0)}},
      {"add while processing is queued again at done",
       {Add("a"), Get("a"), Add("a"), Add("a"), Len(0), Done("a"), Len(1), Get("a"), Done("a"),
        Len(0)}},
      {"done without a new add does not requeue", {Add("a"), Get("a"), Done("a"), Len(0)}},
      {"requeued item goes to the back",
       {Add("a"), Get("a"), Add("a"), Add("b"), Done("a"), Get("b"), Get("a")}},
      {"shut down drains then reports",
       {Add("a"), Add("b"), ShutDown(), Get("a"), Get("b"), Get(""), Get("")}},
      {"add after shut down is ignored", {ShutDown(), Add("a"), Len(0), Get("")}},
      {"item re-added during processing survives shut down",
       {Add("a"), Get("a"), Add("a"), ShutDown(), Done("a"), Get("a"), Done("a"), Get("")}},
      {"delayed item appears when its time comes",
       {AddAfter("a", 10ms), Len(0), Advance(9ms), Len(0), Advance(1ms), Len(1), Get("a")}},
      {"delayed items come out by ready time",
       {AddAfter("a", 20ms), AddAfter("b", 10ms), Advance(20ms), Get("b"), Get("a")}},
      {"earlier delay wins", {AddAfter("a", 50ms), AddAfter("a", 10ms), Advance(10ms), Len(1)}},
      {"later delay does not postpone",
       {AddAfter("a", 10ms), AddAfter("a", 50ms), Advance(10ms), Len(1), Get("a"), Advance(40ms),
        Len(0)}},
      {"ready delayed item precedes a later add",
       {AddAfter("a", 10ms), Advance(10ms), Add("b"), Get("a"), Get("b")}},
      {"zero delay adds at once", {AddAfter("a", 0ms), Len(1)}},
      {"delayed item that is already waiting is absorbed",
       {Add("a"), AddAfter("a", 10ms), Advance(10ms), Len(1), Get("a"), Len(0)}},
      {"delayed items are dropped at shut down",
       {AddAfter("a", 10ms), ShutDown(), Advance(10ms), Len(0), Get("")}},
      {"add after with shut down is ignored", {ShutDown(), AddAfter("a", 0ms), Get("")}},
  };
  for (const auto& script : scripts) RunScript(script);
}

TEST(WorkQueueTest, GetBlocksUntilAddOrShutDown) {
  WorkQueue<int> queue(RealEnv());
  std::optional<int> got;
  std::thread getter([&] { got = queue.Get(); });
  // The getter may reach Get before or after this add; both orders must give 7.
  queue.Add(7);
  getter.join();
  EXPECT_EQ(got, 7);

  // The queue is empty again, so only the shut-down can end this Get. That 7 was never marked Done
  // does not hold it back.
  std::thread waiter([&] { got = queue.Get(); });
  queue.ShutDown();
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(WorkQueueTest, BlockedGetWakesWhenDelayEnds) {
  auto env = std::make_shared<testing::FakeEnv>();
  WorkQueue<int> queue(env);
  queue.AddAfter(1, 1h);
  std::optional<int> got;
  std::thread getter([&] { got = queue.Get(); });
  // If the getter already waits, the advance has to wake it; if it comes later, it finds the item
  // ready. The test passes either way without sleeping.
  env->Advance(1h);
  getter.join();
  EXPECT_EQ(got, 1);
}

TEST(WorkQueueTest, RealClockDelay) {
  WorkQueue<int> queue(RealEnv());
  // Taken before the add, so the measured time covers the full delay. Only a lower bound is
  // checked, since a busy machine may wake the thread late.
  const auto start = std::chrono::steady_clock::now();
  queue.AddAfter(1, 20ms);
  EXPECT_EQ(queue.Get(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(RateLimitingQueueTest, AddRateLimitedWaitsForTheLimiter) {
  auto env = std::make_shared<testing::FakeEnv>();
  RateLimitingQueue<std::string> queue(env);
  queue.AddRateLimited("a");  // 5 ms
  queue.AddRateLimited("b");  // 5 ms
  queue.AddRateLimited("a");  // 10 ms, but a is already delayed to 5 ms
  // The limiter counts each rate-limited add, even the one whose longer delay the queue ignored.
  EXPECT_EQ(queue.NumRequeues("a"), 2);
  EXPECT_EQ(queue.Len(), 0u);
  env->Advance(5ms);
  EXPECT_EQ(queue.Len(), 2u);
  // Both items became ready at the same moment; the tie goes to the one added first.
  EXPECT_EQ(queue.Get(), "a");
  queue.Done("a");
  queue.Forget("a");
  EXPECT_EQ(queue.NumRequeues("a"), 0);
  EXPECT_EQ(queue.NumRequeues("b"), 1);
}

TEST(RateLimitingQueueTest, ItemsDroppedWithAQueueLeaveTheDepthItShares) {
  auto env = std::make_shared<testing::FakeEnv>();
  // Declared before the queues, because their destructors still write to it.
  metrics::Gauge depth;
  {
    RateLimitingQueue<std::string> first(env, {.depth = &depth});
    first.Add("a");
    first.Add("b");
    first.ShutDown();
  }
  RateLimitingQueue<std::string> second(env, {.depth = &depth});
  second.Add("c");
  // The first queue raised the gauge to 2 and its destructor took those 2 off again, so only "c"
  // is left.
  EXPECT_EQ(depth.Value(), 1);
}

TEST(RateLimitingQueueTest, MeasuresDepthAddsRetriesAndDurations) {
  auto env = std::make_shared<testing::FakeEnv>();
  metrics::Gauge depth;
  metrics::Counter adds, retries;
  // Bounds of 1 and 10 seconds; a snapshot has a third count that includes everything above them.
  metrics::Histogram queued({1, 10}), work({1, 10});
  RateLimitingQueue<std::string> queue(env, {&depth, &adds, &retries, &queued, &work});
  queue.Add("a");
  queue.Add("a");  // already waiting: neither an add nor deeper
  queue.Add("b");
  EXPECT_EQ(depth.Value(), 2);
  EXPECT_EQ(adds.Value(), 2u);

  env->Advance(2s);
  EXPECT_EQ(queue.Get(), "a");
  EXPECT_EQ(depth.Value(), 1);
  queue.Add("a");  // while processing: queued again at Done, timed from now
  env->Advance(20s);
  queue.Done("a");
  EXPECT_EQ(depth.Value(), 2);
  // The third add was counted when "a" was added again, not when Done queued it.
  EXPECT_EQ(adds.Value(), 3u);

  EXPECT_EQ(queue.Get(), "b");  // waited 22 s
  queue.Done("b");
  EXPECT_EQ(queue.Get(), "a");  // waited 20 s since its add during processing
  queue.AddRateLimited("a");    // a retry; delayed, so not yet deeper
  EXPECT_EQ(retries.Value(), 1u);
  EXPECT_EQ(depth.Value(), 0);
  queue.Done("a");

  const metrics::Histogram::Snapshot in_queue = queued.Read();
  // The waits were 2, 22 and 20 seconds: none within 1, one within 10, three in all.
  EXPECT_EQ(in_queue.cumulative, (std::vector<std::uint64_t>{0, 1, 3}));
  EXPECT_EQ(in_queue.sum, 2 + 22 + 20);
  const metrics::Histogram::Snapshot working = work.Read();
  // "a" was first worked on for 20 seconds; "b" and the second "a" took no time on the fake clock,
  // so two fall within the first bound.
  EXPECT_EQ(working.cumulative, (std::vector<std::uint64_t>{2, 2, 3}));
  EXPECT_EQ(working.sum, 20);
}

// Many producers and workers: an item is never processed by two workers at once, every
// item comes out after its last add, and every worker sees the shut-down.
TEST(WorkQueueConcurrencyTest, OneWorkerPerItemAndNothingLost) {
  constexpr int kItems = 50;
  constexpr int kProducers = 4;
  constexpr int kWorkers = 4;
  constexpr int kRounds = 200;
  WorkQueue<int> queue(RealEnv());
  std::mutex mu;
  std::set<int> in_flight;
  int overlaps = 0;
  // Set before an item's last add; a Get after that add must clear it.
  std::vector<std::atomic<bool>> awaited(kItems);

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      while (std::optional<int> item = queue.Get()) {
        // The flag is atomic because this thread clears it while the main thread may be setting
        // it.
        awaited[*item] = false;
        {
          std::lock_guard lock(mu);
          // insert fails when another worker still holds the item, which is the overlap being
          // looked for.
          if (!in_flight.insert(*item).second) ++overlaps;
        }
        // Gives other threads a chance to run while the item is held, so an overlap is likelier to
        // show.
        std::this_thread::yield();
        {
          std::lock_guard lock(mu);
          // Has to come before Done: once the item is released, another worker may take it at once
          // and would be counted as an overlap.
          in_flight.erase(*item);
        }
        queue.Done(*item);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // The four producers together cover 0 to 799 once, so each of the 50 items is added 16
      // times, by more than one producer.
      for (int r = 0; r < kRounds; ++r) queue.Add((r * kProducers + p) % kItems);
    });
  }
  // Joined first, so that the adds below really are the last for each item.
  for (auto& t : producers) t.join();
  for (int i = 0; i < kItems; ++i) {
    // Set before the add: the other way round, a fast worker could clear the flag first and the
    // item would look lost.
    awaited[i] = true;
    queue.Add(i);
  }
  // Items still waiting are handed out after the shut-down, so the workers drain the queue before
  // their loops end.
  queue.ShutDown();
  for (auto& t : workers) t.join();

  EXPECT_EQ(overlaps, 0);
  for (int i = 0; i < kItems; ++i) EXPECT_FALSE(awaited[i]) << "item " << i << " lost";
}

}  // namespace
}  // namespace norvane::kube
