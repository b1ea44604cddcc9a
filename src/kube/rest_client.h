#pragma once

// The libcurl implementation of Client.

#include <memory>
#include <string>
#include <string_view>

#include "env/env.h"
#include "kube/client.h"
#include "kube/kubeconfig.h"
#include "kube/request_metrics.h"

namespace norvane::kube {

class RestClient : public Client {
 public:
  // Checks the config (server URL, TLS material) and builds the client; connects lazily. The
  // waits a server asks for (Retry-After) pass on `env`'s clock. Every response is counted
  // in `metrics`.
  static Result<std::shared_ptr<RestClient>> New(RestConfig config, std::shared_ptr<Env> env,
                                                 ClientMetrics metrics = {});
  ~RestClient() override;

  Result<std::string> Get(std::string_view path) override;
  Result<std::string> Patch(std::string_view path, PatchType type, std::string_view body) override;
  Result<std::string> Put(std::string_view path, std::string_view body) override;
  Result<std::string> Post(std::string_view path, std::string_view body) override;
  Status Watch(std::string_view path, const std::function<void(std::string_view)>& on_line,
               const StopSignal& stop) override;
  // Aborts a request in flight within about a second of `cancel` closing.
  std::shared_ptr<Client> CancelledBy(const StopSignal& cancel) override;

  // Beyond what the daemon asks: for tests and tools that remove objects.
  Status Delete(std::string_view path);

 private:
  struct Impl;
  class Cancelable;
  explicit RestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvane::kube
