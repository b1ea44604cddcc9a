#include "app/runner.h"

#include <fmt/format.h>

#include <memory>
#include <thread>

#include "app/grpc_server.h"
#include "app/signals.h"
#include "app/storage.h"
#include "base/stop_signal.h"
#include "config/config.h"
#include "controller/controller.h"
#include "kube/client.h"
#include "manifestkeeper/manifest_keeper.h"
#include "watcher/secret_watcher.h"

namespace norvane::app {
namespace {

// Runs an action when the scope ends, whichever way it ends.
template <typename F>
class CleanUp {
 public:
  explicit CleanUp(F action) : action_(std::move(action)) {}
  ~CleanUp() { action_(); }
  CleanUp(const CleanUp&) = delete;
  CleanUp& operator=(const CleanUp&) = delete;

 private:
  F action_;
};

}  // namespace

Status RunController(const log::Logger& logger) {
  logger.Debug("wait for interrupt");
  SignalQueue signals;  // clean-up: end of the signal routing (runs last)

  const config::ServerConfig& server = config::Config().Server;
  const std::string address = fmt::format("{}:{}", server.IP, server.Port);
  Result<std::unique_ptr<HealthEndpoint>> endpoint = HealthEndpoint::Listen(address);
  if (!endpoint.ok()) return Error::Wrap("listener failed", endpoint.error());
  // Never destroyed: the serve thread may still be returning from Wait when the process
  // leaves. Its listener closes with the hard stop.
  HealthEndpoint* health = endpoint->release();

  std::thread([logger, address, health] {
    logger.Info(fmt::format("Starting GRPC-server at {}", address));
    health->Wait();
  }).detach();
  CleanUp hard_stop([health] { health->HardStop(); });

  Result<std::shared_ptr<kube::Client>> client = kube::GetK8sClient(logger);
  if (!client.ok()) return Error::Wrap("failed to init kubernetes client", client.error());

  Result<std::shared_ptr<manifests::Repository>> repository =
      getManifestsRepository(logger, *client);
  if (!repository.ok()) {
    return Error::Wrap("failed to get manifests repository", repository.error());
  }

  Result<std::shared_ptr<controller::Controller>> controller =
      controller::NewController(logger, *client, *repository);
  if (!controller.ok()) return Error::Wrap("failed to init controller", controller.error());

  Result<std::shared_ptr<watcher::SecretWatcher>> secret_watcher =
      watcher::NewSecretWatcher(logger, *client);
  if (!secret_watcher.ok()) {
    return Error::Wrap("failed to init secret watcher", secret_watcher.error());
  }

  // Shared with the threads below, which are never joined: they may outlive this scope.
  auto stop = std::make_shared<StopSignal>();
  CleanUp close_stop([stop] { stop->close(); });

  std::thread([controller = *controller, stop] { controller->Run(*stop); }).detach();
  std::thread([secret_watcher = *secret_watcher, stop] { secret_watcher->Run(*stop); }).detach();

  std::shared_ptr<manifestkeeper::ManifestKeeper> keeper =
      manifestkeeper::NewManifestKeeper(logger, *repository);
  std::thread([keeper] { keeper->Run(); }).detach();

  signals.Wait();

  health->GracefulStop();
  keeper->Stop();
  return OkStatus();
}

}  // namespace norvane::app
