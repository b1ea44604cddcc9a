#include "app/leader_work.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "fake_env/fake_env.h"
#include "mocks/mock_client.h"
#include "support/log_capture.h"

namespace norvane::app {
namespace {

using namespace std::chrono_literals;
using ::testing::Return;

// Each term builds its parts afresh; its end closes the writes at once and stops the keeper
// without waiting for it, and a stopped term's keeper runs no further pass.
TEST(LeaderWork, EachTermStartsFreshPartsAndItsEndClosesWritesAtOnce) {
  testing::LogCapture log;
  auto env = std::make_shared<testing::FakeEnv>();
  auto inner = std::make_shared<::testing::StrictMock<testing::MockClient>>();
  auto gate = std::make_shared<LeaderOnlyClient>(inner);
  std::atomic<int> controllers = 0;
  std::atomic<int> keepers = 0;
  std::atomic<int> passes = 0;
  StopSignal passed;
  LeaderWork work(
      log.logger(), gate,
      [&controllers]() -> Result<std::shared_ptr<controller::Controller>> {
        ++controllers;
        return Error("no controller in this test");
      },
      [&] {
        ++keepers;
        return std::make_shared<manifestkeeper::ManifestKeeper>(
            log.logger(), nullptr, /*apply_stored_state=*/false,
            [&](const log::Logger&) {
              ++passes;
              passed.close();
              return OkStatus();
            },
            env);
      });
  auto patch = [&] { return gate->Patch("/api/v1/nodes/a", kube::PatchType::kMerge, "{}"); };
  EXPECT_FALSE(patch().ok());

  work.Start();
  work.Start();  // the same term
  EXPECT_EQ(controllers, 1);
  EXPECT_EQ(keepers, 1);
  EXPECT_CALL(*inner, Patch("/api/v1/nodes/a", kube::PatchType::kMerge, "{}"))
      .WillOnce(Return(Result<std::string>("{}")));
  EXPECT_TRUE(patch().ok());
  ASSERT_TRUE(env->AwaitWaiters(1));
  env->Advance(180s);  // past the keeper's longest first period
  ASSERT_TRUE(passed.wait_for(10s));

  work.Stop();
  EXPECT_FALSE(patch().ok());
  env->Advance(10min);
  EXPECT_EQ(passes, 1);

  work.Start();
  EXPECT_EQ(controllers, 2);
  EXPECT_EQ(keepers, 2);
  EXPECT_CALL(*inner, Patch("/api/v1/nodes/a", kube::PatchType::kMerge, "{}"))
      .WillOnce(Return(Result<std::string>("{}")));
  EXPECT_TRUE(patch().ok());
  work.Stop();
  work.Stop();
  EXPECT_FALSE(patch().ok());
  EXPECT_EQ(log.withMessage("failed to init controller").size(), 2u);
}

}  // namespace
}  // namespace norvane::app
