#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/stop_signal.h"
#include "kube/client.h"

namespace norvane::testing {

// A client that sends every call on to a real one; a test overrides the calls it watches or
// interferes with.
class ForwardingClient : public kube::Client {
 public:
  explicit ForwardingClient(std::shared_ptr<kube::Client> inner) : inner_(std::move(inner)) {}

  Result<std::string> Get(std::string_view path) override { return inner_->Get(path); }
  Result<std::string> Patch(std::string_view path, kube::PatchType type,
                            std::string_view body) override {
    return inner_->Patch(path, type, body);
  }
  Result<std::string> Put(std::string_view path, std::string_view body) override {
    return inner_->Put(path, body);
  }
  Status Watch(std::string_view path, const std::function<void(std::string_view)>& on_line,
               const StopSignal& stop) override {
    return inner_->Watch(path, on_line, stop);
  }

 protected:
  kube::Client& Inner() { return *inner_; }

 private:
  const std::shared_ptr<kube::Client> inner_;
};

}  // namespace norvane::testing
