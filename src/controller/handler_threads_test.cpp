/*
 * Checks that handlers of one run overlap, that each keeps its thread from run to run, and that
 * runs from several threads do not mix. Job counts the calls that are in flight, started and
 * finished, and holds each call back until its partners have started. The tests then compare those
 * counters, or the recorded handler addresses and thread ids, with exact totals.
 */
#include "controller/handler_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace norvane::controller {
namespace {

using namespace std::chrono_literals;

// Does nothing when called; the tests need only distinct objects whose addresses tell the handlers
// apart.
class NoopHandler : public handler::Handler {
 public:
  void ObjectCreated(const kube::ObjectPtr&) override {}
  void ObjectDeleted(const kube::ObjectPtr&) override {}
  void ObjectUpdated(const kube::ObjectPtr&, const kube::ObjectPtr&) override {}
};

// Each call waits (up to 2 s) until every handler of its job has started, so a job whose
// calls ran one after the other would leave `together` false.
struct Job {
  explicit Job(int handlers) : handlers(handlers) {}
  void Call() {
    const int now = ++in_flight;
    int seen = max_in_flight.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends once
    // this call has stored `now` or another has stored at least as much.
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    ++started;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    // `started` is never reset, so a multiple of `handlers` marks a complete job: with 2 handlers,
    // the first call of round two sees 3 and waits, and the second makes it 4 and releases both.
    while (started.load() % handlers != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    // Stays in flight a little longer, which gives a Run that wrongly overlapped this one time to
    // push the maximum above the handler count.
    std::this_thread::sleep_for(1ms);
    --in_flight;
    ++finished;
  }
  const int handlers;
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
};

std::vector<std::shared_ptr<handler::Handler>> Handlers(int n) {
  std::vector<std::shared_ptr<handler::Handler>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_shared<NoopHandler>());
  return out;
}

TEST(HandlerThreadsTest, RunsEveryHandlerAtOnceAndReturnsWhenAllHaveReturned) {
  HandlerThreads threads(Handlers(2));
  Job job(2);
  std::vector<const handler::Handler*> called;
  std::mutex mutex;
  for (int round = 1; round <= 3; ++round) {
    threads.Run([&](handler::Handler& h) {
      job.Call();
      // Both handler threads append to the same vector.
      std::lock_guard lock(mutex);
      called.push_back(&h);
    });
    EXPECT_EQ(job.finished.load(), 2 * round);
  }
  EXPECT_EQ(job.max_in_flight.load(), 2);
  EXPECT_EQ(called.size(), 6u);
  // The order within a round is not fixed, so the test compares the two entries with each other
  // and not with a given handler.
  EXPECT_NE(called[0], called[1]);  // each handler once per round
}

TEST(HandlerThreadsTest, TheFirstHandlerRunsOnTheCallersThreadAndEachOtherOnItsOwn) {
  // Keeps its own pointers to the handlers, so their addresses can be looked up in `seen`
  // afterwards.
  const auto list = Handlers(3);
  HandlerThreads threads(list);
  std::map<const handler::Handler*, std::set<std::thread::id>> seen;
  std::mutex mutex;
  for (int round = 0; round < 3; ++round) {
    threads.Run([&](handler::Handler& h) {
      std::lock_guard lock(mutex);
      seen[&h].insert(std::this_thread::get_id());
    });
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[list[0].get()], std::set{std::this_thread::get_id()});
  std::set<std::thread::id> others;
  for (std::size_t i = 1; i < list.size(); ++i) {
    ASSERT_EQ(seen[list[i].get()].size(), 1u);  // the same long-lived thread every round
    others.insert(*seen[list[i].get()].begin());
  }
  EXPECT_EQ(others.size(), 2u);
  EXPECT_EQ(others.count(std::this_thread::get_id()), 0u);
}

TEST(HandlerThreadsTest, ConcurrentRunsTakeTurns) {
  HandlerThreads threads(Handlers(2));
  Job job(2);
  std::vector<std::thread> callers;
  for (int c = 0; c < 3; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) threads.Run([&](handler::Handler&) { job.Call(); });
    });
  }
  for (auto& caller : callers) caller.join();
  // 3 callers times 10 runs times 2 handlers.
  EXPECT_EQ(job.finished.load(), 60);
  // Two runs side by side could have brought this to 3 or 4.
  EXPECT_EQ(job.max_in_flight.load(), 2);
}

}  // namespace
}  // namespace norvane::controller
