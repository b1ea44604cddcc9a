/*
 * Lets a test script the answers to raw Kubernetes requests and check their paths and bodies
 * through gMock. The override marks make the compiler reject a method whose signature no longer
 * matches kube::Client.
 */
#pragma once

#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/stop_signal.h"
#include "kube/client.h"

namespace norvane::testing {

// The Kubernetes client's raw calls; the typed operations go through them.
class MockClient : public kube::Client {
 public:
  MOCK_METHOD(Result<std::string>, Get, (std::string_view path), (override));
  MOCK_METHOD(Result<std::string>, Patch,
              (std::string_view path, kube::PatchType type, std::string_view body), (override));
  MOCK_METHOD(Result<std::string>, Put, (std::string_view path, std::string_view body), (override));
  MOCK_METHOD(Result<std::string>, Post, (std::string_view path, std::string_view body),
              (override));
  // on_line is passed by reference, so an action that plays the server's stream should call it
  // before returning the Status that ends the watch.
  MOCK_METHOD(Status, Watch,
              (std::string_view path, const std::function<void(std::string_view)>& on_line,
               const StopSignal& stop),
              (override));
};

}  // namespace norvane::testing
