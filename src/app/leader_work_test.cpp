#include "app/leader_work.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_env/fake_env.h"
#include "mocks/mock_client.h"
#include "support/log_capture.h"

namespace norvane::app {
namespace {

using namespace std::chrono_literals;
using ::testing::Return;

constexpr std::string_view kNodePath = "/api/v1/nodes/a";
constexpr std::string_view kWithheld = "leadership has ended, writes of this term are withheld";

// A keeper whose pass does nothing but count.
std::shared_ptr<manifestkeeper::ManifestKeeper> CountingKeeper(const log::Logger& logger,
                                                               std::shared_ptr<Env> env,
                                                               std::function<void()> on_pass) {
  return std::make_shared<manifestkeeper::ManifestKeeper>(
      logger, nullptr, /*apply_stored_state=*/false,
      [on_pass = std::move(on_pass)](const log::Logger&, const StopSignal&) {
        on_pass();
        return OkStatus();
      },
      std::move(env));
}

// Records the client each term's parts were given.
class TermClients {
 public:
  void Add(std::shared_ptr<kube::Client> client) {
    std::lock_guard lock(mutex_);
    clients_.push_back(std::move(client));
  }
  std::shared_ptr<kube::Client> Of(std::size_t term) {
    std::lock_guard lock(mutex_);
    return term < clients_.size() ? clients_[term] : nullptr;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return clients_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<kube::Client>> clients_;
};

Result<std::string> PatchNode(kube::Client& client) {
  return client.Patch(kNodePath, kube::PatchType::kMerge, "{}");
}

// Each term builds its parts afresh; its end closes the writes at once and stops the keeper
// without waiting for it, and a stopped term's keeper runs no further pass.
TEST(LeaderWork, EachTermStartsFreshPartsAndItsEndClosesWritesAtOnce) {
  testing::LogCapture log;
  auto env = std::make_shared<testing::FakeEnv>();
  auto inner = std::make_shared<::testing::StrictMock<testing::MockClient>>();
  TermClients terms;
  std::atomic<int> controllers = 0;
  std::atomic<int> keepers = 0;
  std::atomic<int> passes = 0;
  StopSignal passed;
  LeaderWork work(
      log.Logger(), inner,
      [&](std::shared_ptr<kube::Client> client) -> Result<std::shared_ptr<controller::Controller>> {
        ++controllers;
        terms.Add(std::move(client));
        return Error("no controller in this test");
      },
      [&](std::shared_ptr<kube::Client>) {
        ++keepers;
        return CountingKeeper(log.Logger(), env, [&] {
          ++passes;
          passed.Close();
        });
      },
      LeaderWork::Terms::kElected);
  // Before the first term no part has a client to write with.
  EXPECT_EQ(terms.size(), 0u);

  work.Start();
  work.Start();  // the same term
  EXPECT_EQ(controllers, 1);
  EXPECT_EQ(keepers, 1);
  std::shared_ptr<kube::Client> first = terms.Of(0);
  ASSERT_NE(first, nullptr);
  EXPECT_CALL(*inner, Patch(kNodePath, kube::PatchType::kMerge, "{}"))
      .WillOnce(Return(Result<std::string>("{}")));
  EXPECT_TRUE(PatchNode(*first).ok());
  ASSERT_TRUE(env->AwaitWaiters(1));
  env->Advance(180s);  // past the keeper's longest first period
  ASSERT_TRUE(passed.WaitFor(10s));

  work.Stop();
  EXPECT_FALSE(PatchNode(*first).ok());
  env->Advance(10min);
  EXPECT_EQ(passes, 1);

  work.Start();
  EXPECT_EQ(controllers, 2);
  EXPECT_EQ(keepers, 2);
  std::shared_ptr<kube::Client> second = terms.Of(1);
  ASSERT_NE(second, nullptr);
  EXPECT_CALL(*inner, Patch(kNodePath, kube::PatchType::kMerge, "{}"))
      .WillOnce(Return(Result<std::string>("{}")));
  EXPECT_TRUE(PatchNode(*second).ok());
  work.Stop();
  work.Stop();
  EXPECT_FALSE(PatchNode(*second).ok());
  EXPECT_EQ(log.WithMessage("failed to init controller").size(), 2u);
}

// A term's client refuses for good once its term has ended, whatever term runs now: work of an
// ended term that is still winding down never writes beside a later term's work. Its refusals
// are told once per ended term, at info.
TEST(LeaderWork, AnEndedTermsClientStaysClosedWhileALaterTermWrites) {
  struct Case {
    std::string name;
    int terms;   // terms started; all but the last have ended
    int writer;  // the term whose client writes (0 is the first)
    bool sent;   // whether the write reaches the server
  };
  const std::vector<Case> cases = {
      {"the only term, running", 1, 0, true},
      {"the first term while the second runs", 2, 0, false},
      {"the second term, running", 2, 1, true},
      {"the first term while the third runs", 3, 0, false},
      {"the second term while the third runs", 3, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    auto env = std::make_shared<testing::FakeEnv>();
    auto inner = std::make_shared<::testing::StrictMock<testing::MockClient>>();
    TermClients terms;
    LeaderWork work(
        log.Logger(), inner,
        [&](std::shared_ptr<kube::Client> client)
            -> Result<std::shared_ptr<controller::Controller>> {
          terms.Add(std::move(client));
          return Error("no controller in this test");
        },
        [&](std::shared_ptr<kube::Client>) { return CountingKeeper(log.Logger(), env, [] {}); },
        LeaderWork::Terms::kElected);
    for (int term = 0; term < c.terms; ++term) {
      if (term > 0) work.Stop();
      work.Start();
    }
    std::shared_ptr<kube::Client> writer = terms.Of(static_cast<std::size_t>(c.writer));
    ASSERT_NE(writer, nullptr);
    // A strict mock: a write that should be refused fails the test if it reaches the server.
    if (c.sent) {
      EXPECT_CALL(*inner, Patch(kNodePath, kube::PatchType::kMerge, "{}"))
          .WillOnce(Return(Result<std::string>("{}")));
    }

    for (int attempt = 0; attempt < 3; ++attempt) {
      Result<std::string> patched = PatchNode(*writer);
      ASSERT_EQ(patched.ok(), c.sent);
      if (c.sent) break;
      EXPECT_TRUE(kube::IsNotLeader(patched.error()));
    }
    const std::vector<nlohmann::json> told = log.WithMessage(std::string(kWithheld));
    ASSERT_EQ(told.size(), c.sent ? 0u : 1u);
    if (!c.sent) {
      EXPECT_EQ(told[0]["level"], "info");
      EXPECT_EQ(told[0]["request"], "PATCH /api/v1/nodes/a");
    }
    work.Stop();
  }
}

// An elected term writes through a gate of its own and its stop ends a pass in progress; the
// one term of a process without election writes through the client itself and its stop lets
// the pass in hand finish.
TEST(LeaderWork, TheKindOfTermDecidesTheClientAndWhatAStopEnds) {
  struct Case {
    std::string name;
    LeaderWork::Terms terms;
    bool gated;         // the parts get a client of their own, not the one given
    bool pass_stopped;  // the stop tells the pass in progress to end
  };
  const std::vector<Case> cases = {
      {"elected", LeaderWork::Terms::kElected, true, true},
      {"lifelong", LeaderWork::Terms::kLifelong, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the keeper's thread, which is never joined.
    struct Pass {
      StopSignal started;
      StopSignal told_to_stop;
      StopSignal ended;
    };
    auto pass = std::make_shared<Pass>();
    auto inner = std::make_shared<::testing::StrictMock<testing::MockClient>>();
    auto env = std::make_shared<testing::FakeEnv>();
    testing::LogCapture log;
    TermClients terms;
    LeaderWork work(
        log.Logger(), inner,
        [&](std::shared_ptr<kube::Client>) -> Result<std::shared_ptr<controller::Controller>> {
          return Error("no controller in this test");
        },
        [&](std::shared_ptr<kube::Client> client) {
          terms.Add(client);
          return std::make_shared<manifestkeeper::ManifestKeeper>(
              log.Logger(), nullptr, /*apply_stored_state=*/false,
              [pass](const log::Logger&, const StopSignal& stop) {
                pass->started.Close();
                if (stop.WaitFor(200ms)) pass->told_to_stop.Close();
                pass->ended.Close();
                return OkStatus();
              },
              env);
        },
        c.terms);
    work.Start();
    ASSERT_TRUE(env->AwaitWaiters(1));
    env->Advance(180s);  // past the keeper's longest first period
    ASSERT_TRUE(pass->started.WaitFor(10s));
    work.Stop();
    ASSERT_TRUE(pass->ended.WaitFor(10s));
    EXPECT_EQ(pass->told_to_stop.Closed(), c.pass_stopped);
    EXPECT_EQ(terms.Of(0) != inner, c.gated);
  }
}

}  // namespace
}  // namespace norvane::app
