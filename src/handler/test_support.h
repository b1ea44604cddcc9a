#pragma once

// What the node handler tests share: strict mocks of the client and the store, an
// environment whose pauses pass at once, and a logger whose lines can be read back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "env/env.h"
#include "fake_env/fake_env.h"
#include "kube/objects.h"
#include "mocks/mock_client.h"
#include "mocks/mock_repository.h"
#include "support/log_capture.h"

namespace norvane::handler::testing {

using ::norvane::testing::LogCapture;
using ::norvane::testing::MockClient;
using ::norvane::testing::MockRepository;

inline Error ConflictError() {
  return Error("Operation cannot be fulfilled on nodes \"worker-0\": the object has been modified",
               409);
}

// The fake environment, but a pause passes at once: it is recorded and moves the clocks by its
// length, so a handler under test never waits for a test to move them.
inline std::shared_ptr<::norvane::testing::FakeEnv> PausingEnv() {
  auto env = std::make_shared<::norvane::testing::FakeEnv>();
  env->PassSleepsAtOnce();
  return env;
}

// `count` pauses of 100 ms: what conflicts cost.
inline std::vector<Env::Duration> ConflictPauses(std::size_t count) {
  return std::vector<Env::Duration>(count, std::chrono::milliseconds(100));
}

// A handler under test with strict mocks of its client and store, the pausing environment and
// a logger that can be read back. `New` makes the handler from the logger, the client, the
// interval of the cached state (10 s), the patch attempts, the store and the environment.
template <typename H, auto kNew>
class HandlerTest : public ::testing::Test {
 protected:
  std::shared_ptr<H> MakeHandler(std::int64_t attempts = 5) {
    return kNew(logs_.Logger(), client_, std::chrono::seconds(10), attempts, repo_, env_);
  }

  LogCapture logs_;
  std::shared_ptr<::norvane::testing::FakeEnv> env_ = PausingEnv();
  std::shared_ptr<::testing::StrictMock<MockClient>> client_ =
      std::make_shared<::testing::StrictMock<MockClient>>();
  std::shared_ptr<::testing::StrictMock<MockRepository>> repo_ =
      std::make_shared<::testing::StrictMock<MockRepository>>();
};

}  // namespace norvane::handler::testing
