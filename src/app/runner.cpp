#include "app/runner.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app_metrics.h"
#include "app/component_options.h"
#include "app/grpc_server.h"
#include "app/leader_work.h"
#include "app/lifelong_leader.h"
#include "app/metrics_endpoint.h"
#include "app/signals.h"
#include "app/storage.h"
#include "base/stop_signal.h"
#include "config/config.h"
#include "controller/controller.h"
#include "env/env.h"
#include "kube/client.h"
#include "kube/elector.h"
#include "kube/leader_elector.h"
#include "manifestkeeper/manifest_keeper.h"
#include "manifests/registry.h"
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

// What the start-up steps build before anything is started.
struct Components {
  std::shared_ptr<LeaderWork> work;
  std::shared_ptr<kube::Elector> elector;
  std::shared_ptr<watcher::SecretWatcher> secret_watcher;
};

// Shared by the runner, the thread that waits for the signal and the thread of the start-up
// steps; either thread may outlive the runner.
struct Startup {
  StopSignal signalled;  // SIGTERM or SIGINT has arrived
  StopSignal settled;    // signalled, or the start-up steps have ended
  std::mutex mutex;
  std::optional<Result<Components>> built;  // guarded by mutex
};

// The components' options, with what they measure when metrics are served (`app` not null).
controller::Options MeasuredControllerOptions(const config::AppConfig& config,
                                              const AppMetrics* app) {
  controller::Options options = ControllerOptions(config);
  if (app != nullptr) {
    options.labels_metrics = app->labels;
    options.taints_metrics = app->taints;
    options.created_queue_metrics = app->created_queue;
    options.updated_queue_metrics = app->updated_queue;
    options.watch_restarts = app->node_watch_restarts;
    options.relists = app->node_relists;
    options.drift = app->drift;
    if (options.events) options.events->metrics = app->events;
  }
  return options;
}
manifestkeeper::Options MeasuredKeeperOptions(const config::AppConfig& config,
                                              manifests::StorageKind storage,
                                              const AppMetrics* app) {
  manifestkeeper::Options options = KeeperOptions(config, storage);
  if (app != nullptr) options.metrics = app->keeper;
  return options;
}
watcher::Options MeasuredSecretWatcherOptions(const config::AppConfig& config,
                                              const AppMetrics* app) {
  watcher::Options options = SecretWatcherOptions(config);
  if (app != nullptr) {
    options.audit_logs.metrics = app->audit_logs;
    options.watch_restarts = app->secret_watch_restarts;
    options.relists = app->secret_relists;
  }
  return options;
}
void SetLeader(const AppMetrics* app, bool leads) {
  if (app != nullptr) app->leader->Set(leads ? 1 : 0);
}

// The cluster-wide work, built afresh for each term of leadership over that term's client.
// `instance` names this host in the Events it records.
std::shared_ptr<LeaderWork> BuildLeaderWork(
    const log::Logger& logger, const config::AppConfig& config, const std::shared_ptr<Env>& env,
    std::shared_ptr<kube::Client> client, RepositoryFactory new_repository,
    manifests::StorageKind storage, const std::string& instance, const AppMetrics* app) {
  controller::Options controller_options = MeasuredControllerOptions(config, app);
  if (controller_options.events) controller_options.events->instance = instance;
  const manifestkeeper::Options keeper_options = MeasuredKeeperOptions(config, storage, app);
  return std::make_shared<LeaderWork>(
      logger, std::move(client),
      [logger, new_repository, controller_options, env](std::shared_ptr<kube::Client> term) {
        std::shared_ptr<manifests::Repository> repository = new_repository(term);
        return controller::NewController(logger, std::move(term), std::move(repository),
                                         controller_options, env);
      },
      [logger, new_repository, keeper_options, env](std::shared_ptr<kube::Client> term) {
        return manifestkeeper::NewManifestKeeper(logger, new_repository(std::move(term)),
                                                 keeper_options, env);
      },
      config.LeaderElection.Enabled ? LeaderWork::Terms::kElected : LeaderWork::Terms::kLifelong);
}

// With leader election, the hosts elect one over a Lease and each term writes through that
// term's client, which refuses once the term is over; without, this host leads at once and
// for good.
Result<std::shared_ptr<kube::Elector>> BuildElector(
    const log::Logger& logger, const std::optional<kube::LeaderElectionOptions>& election,
    const std::shared_ptr<Env>& env, std::shared_ptr<kube::Client> client,
    std::shared_ptr<LeaderWork> work, const AppMetrics* app) {
  if (!election) {
    return std::shared_ptr<kube::Elector>(std::make_shared<LifelongLeader>([work, app] {
      SetLeader(app, true);
      work->Start();
    }));
  }
  const kube::LeaderElectionOptions& options = *election;
  const std::string identity = options.identity;
  // "new leader observed" names the other hosts; this names this one, suffix included.
  logger.Info("leader election identity", "identity", identity, "lease",
              options.lease_namespace + "/" + options.lease_name);
  kube::LeaderCallbacks callbacks = {
      .on_started_leading =
          [logger, work, identity, app] {
            logger.Info("became leader", "identity", identity);
            SetLeader(app, true);
            work->Start();
          },
      .on_stopped_leading =
          [logger, work, identity, app] {
            SetLeader(app, false);
            work->Stop();
            logger.Info("stopped leading", "identity", identity);
          },
      .on_new_leader =
          [logger, identity](const std::string& leader) {
            if (leader != identity) logger.Info("new leader observed", "identity", leader);
          },
  };
  Result<std::unique_ptr<kube::LeaderElector>> elector =
      kube::LeaderElector::New(std::move(client), options, std::move(callbacks), env, logger);
  if (!elector.ok()) return elector.error();
  return std::shared_ptr<kube::Elector>(std::move(*elector));
}

Result<Components> BuildComponents(const log::Logger& logger, const config::AppConfig& config,
                                   const std::shared_ptr<Env>& env, const AppMetrics* app) {
  Result<std::shared_ptr<kube::Client>> client =
      kube::GetK8sClient(logger, config.Kubernetes.AdminConfigPath,
                         std::chrono::seconds(config.Kubernetes.RequestTimeout), env,
                         app != nullptr ? app->client : kube::ClientMetrics{});
  if (!client.ok()) return Error::Wrap("failed to init kubernetes client", client.error());

  Result<manifests::StorageKind> storage = manifests::ParseStorageKind(config.ManifestRepository);
  if (!storage.ok()) return Error::Wrap("failed to get manifests repository", storage.error());
  Result<RepositoryFactory> new_repository =
      NewRepositoryFactory(logger, StoreOptions(config, *storage), env);
  if (!new_repository.ok()) {
    return Error::Wrap("failed to get manifests repository", new_repository.error());
  }

  // Computed once: the identity carries a random suffix, and the Lease and the Events name it.
  std::optional<kube::LeaderElectionOptions> election;
  if (config.LeaderElection.Enabled) election = ElectorOptions(config, *env);
  std::shared_ptr<LeaderWork> work =
      BuildLeaderWork(logger, config, env, *client, *new_repository, *storage,
                      election ? election->identity : config.LeaderElection.Identity, app);
  Result<std::shared_ptr<kube::Elector>> elector =
      BuildElector(logger, election, env, *client, work, app);
  if (!elector.ok()) return Error::Wrap("failed to init leader election", elector.error());

  Result<std::shared_ptr<watcher::SecretWatcher>> secret_watcher =
      watcher::NewSecretWatcher(logger, *client, MeasuredSecretWatcherOptions(config, app), env);
  if (!secret_watcher.ok()) {
    return Error::Wrap("failed to init secret watcher", secret_watcher.error());
  }
  return Components{.work = std::move(work),
                    .elector = std::move(*elector),
                    .secret_watcher = std::move(*secret_watcher)};
}

// What runs until the process ends, with the stop signals that it watches. Never destroyed:
// the destructors join threads that may be busy for long (a Fluent Bit restart, a keeper
// pass), and the stop waits for none of them.
struct Running {
  Components components;
  StopSignal stop;          // the Secret watcher's, closed by the clean-ups
  StopSignal stop_leading;  // the elector's, closed first
  StopSignal released;      // the elector has ended, its Lease released when it held it
};

}  // namespace

Status RunController(const log::Logger& logger) {
  // The one read of the loaded configuration: every component gets its part of it.
  const config::AppConfig& config = config::Config();
  const std::shared_ptr<Env> env = RealEnv();
  logger.Debug("wait for interrupt");
  // Shared with the thread that waits for the signal, which is never joined.
  auto signals = std::make_shared<SignalQueue>();
  CleanUp end_routing([signals] { signals->EndRouting(); });  // runs last

  const config::ServerConfig& server = config.Server;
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

  // Never destroyed, like the endpoint that serves it: a scrape may still be reading it while
  // the process leaves.
  const AppMetrics* app = nullptr;
  MetricsEndpoint* metrics_endpoint = nullptr;
  if (config.Metrics.Enabled) {
    AppMetrics* made = NewAppMetrics(config.ManifestRepository).release();
    Result<std::unique_ptr<MetricsEndpoint>> listening =
        MetricsEndpoint::Listen(config.Metrics.IP, config.Metrics.Port, made->registry, env);
    if (!listening.ok()) return Error::Wrap("metrics listener failed", listening.error());
    metrics_endpoint = listening->release();
    app = made;
    logger.Info(fmt::format("Serving metrics at http://{}:{}/metrics", config.Metrics.IP,
                            config.Metrics.Port));
  }
  CleanUp stop_metrics([metrics_endpoint] {
    if (metrics_endpoint != nullptr) metrics_endpoint->Stop();
  });

  // A start-up step may wait long for a server (a Consul that never answers), so the signal
  // is heard from here on, start-up included.
  auto startup = std::make_shared<Startup>();
  std::thread([logger, signals, startup] {
    // The first step of the stop: one line that says why the daemon ends.
    if (const int signo = signals->Wait(); signo != 0) {
      logger.Info("stopping on signal", "signal", SignalName(signo));
    }
    startup->signalled.Close();
    startup->settled.Close();
  }).detach();
  std::thread([logger, config, env, startup, app] {
    Result<Components> built = BuildComponents(logger, config, env, app);
    {
      std::lock_guard lock(startup->mutex);
      startup->built = std::move(built);
    }
    startup->settled.Close();
  }).detach();

  startup->settled.Wait();
  // A stop during start-up: nothing has been started, the clean-ups end the process.
  if (startup->signalled.Closed()) return OkStatus();
  Result<Components> built = [&] {
    std::lock_guard lock(startup->mutex);
    return std::move(*startup->built);
  }();
  if (!built.ok()) return built.error();

  auto* running =
      new Running{.components = std::move(*built), .stop = {}, .stop_leading = {}, .released = {}};
  CleanUp close_stop([running] { running->stop.Close(); });

  std::thread([running] {
    running->components.elector->Run(running->stop_leading);
    running->released.Close();
  }).detach();
  std::thread([running] { running->components.secret_watcher->Run(running->stop); }).detach();

  startup->signalled.Wait();
  // An elected leader stops leading and hands the Lease over, so another host takes over at
  // once; a server that does not answer is not waited for beyond the time a leader may go
  // unrenewed. A lifelong leader has nothing to hand over.
  running->stop_leading.Close();
  running->released.WaitFor(std::chrono::seconds(config.LeaderElection.RenewDeadline));
  health->GracefulStop();
  // A term that lasts the process's whole life ends here; an elected one has ended already.
  running->components.work->Stop();
  return OkStatus();
}

}  // namespace norvane::app
