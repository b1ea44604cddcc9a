#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/stop_signal.h"
#include "kube/client.h"

namespace norvane::app {

// The client of the cluster-wide work when several hosts elect a leader: reads and watches
// always go through, writes only while the gate is open. Closing the gate at the loss of
// leadership keeps work that is still winding down from patching a node after that.
class LeaderOnlyClient final : public kube::Client {
 public:
  explicit LeaderOnlyClient(std::shared_ptr<kube::Client> inner);

  void Open() { open_ = true; }
  void Close() { open_ = false; }

  Result<std::string> Get(std::string_view path) override;
  Result<std::string> Patch(std::string_view path, kube::PatchType type,
                            std::string_view body) override;
  Result<std::string> Put(std::string_view path, std::string_view body) override;
  Result<std::string> Post(std::string_view path, std::string_view body) override;
  Status Watch(std::string_view path, const std::function<void(std::string_view)>& on_line,
               const StopSignal& stop) override;

 private:
  // Runs `write` when the gate is open; otherwise an error that names the request.
  Result<std::string> Write(std::string_view method, std::string_view path,
                            const std::function<Result<std::string>()>& write) const;

  const std::shared_ptr<kube::Client> inner_;
  std::atomic<bool> open_{false};
};

}  // namespace norvane::app
