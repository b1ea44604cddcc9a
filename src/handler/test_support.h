#pragma once

// Test doubles shared by the node handler tests: mocks of the Kubernetes client and of the
// desired-state store, a controllable clock, and a logger whose lines can be read back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "handler/clock.h"
#include "kube/client.h"
#include "log/logger.h"
#include "manifests/repository.h"
#include "support/log_capture.h"

namespace norvane::handler::testing {

class MockClient : public kube::Client {
 public:
  MOCK_METHOD(Result<std::string>, Get, (std::string_view path), (override));
  MOCK_METHOD(Result<std::string>, Patch,
              (std::string_view path, kube::PatchType type, std::string_view body), (override));
  MOCK_METHOD(Result<std::string>, Put, (std::string_view path, std::string_view body), (override));
  MOCK_METHOD(Status, Watch,
              (std::string_view path, const std::function<void(std::string_view)>& on_line,
               const StopSignal& stop),
              (override));
};

class MockRepository : public manifests::Repository {
 public:
  MOCK_METHOD(Status, ApplyLabels,
              (const std::string& node_name, (const std::map<std::string, std::string>& labels)),
              (override));
  MOCK_METHOD(Status, ApplyTaints, (const std::string& node_name, const std::vector<Taint>& taints),
              (override));
  MOCK_METHOD(Result<LabelsState>, GetLabels, (), (override));
  MOCK_METHOD(Result<TaintsState>, GetTaints, (), (override));
};

inline Error conflictError() {
  return Error("Operation cannot be fulfilled on nodes \"worker-0\": the object has been modified",
               409);
}

// A wall clock that moves only when told to, and a pause that only records its length.
class FakeClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  TimePoint now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }
  Clock clock() {
    return Clock{.Now = [this] { return now(); },
                 .Sleep =
                     [this](std::chrono::milliseconds pause) {
                       std::lock_guard lock(mutex_);
                       pauses_.push_back(pause);
                     }};
  }

 private:
  mutable std::mutex mutex_;
  TimePoint now_ = TimePoint(std::chrono::hours(24 * 365 * 56));  // some day in 2026
  std::vector<std::chrono::milliseconds> pauses_;
};

using ::norvane::testing::LogCapture;

// A handler under test with strict mocks of its client and store, a fake clock and a
// logger that can be read back. `New` is NewPersistentNodeLabelsHandler or ...Taints....
template <typename H, auto New>
class HandlerTest : public ::testing::Test {
 protected:
  std::shared_ptr<H> makeHandler(std::int64_t attempts = 5) {
    return New(logs.logger(), client, std::chrono::seconds(10), attempts, repo, clock.clock());
  }

  LogCapture logs;
  FakeClock clock;
  std::shared_ptr<::testing::StrictMock<MockClient>> client =
      std::make_shared<::testing::StrictMock<MockClient>>();
  std::shared_ptr<::testing::StrictMock<MockRepository>> repo =
      std::make_shared<::testing::StrictMock<MockRepository>>();
};

}  // namespace norvane::handler::testing
