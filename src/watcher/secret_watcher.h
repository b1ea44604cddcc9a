#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/stop_signal.h"
#include "env/env.h"
#include "handler/auditlogs/secret_handler.h"
#include "handler/handler.h"
#include "kube/client.h"
#include "kube/informer.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace norvane::watcher {

// Reported when the stop signal closes before the Secrets informer has synced.
extern const Error errFailedCacheSyncInformer;

// What the watcher watches with and which handlers it registers.
struct Options {
  std::chrono::seconds resync_period{0};  // of the Secrets informer; zero never resyncs
  bool audit_logs_enabled = false;        // register the audit-log handler
  auditlogs::SecretHandlerOptions audit_logs;
  // The client's time limit of a request: the informer checks a silent watch that long before
  // it would take it for dead.
  std::chrono::milliseconds request_timeout{30'000};
  // Counted when given: the Secret informer's watch restarts and relists.
  metrics::Counter* watch_restarts = nullptr;
  metrics::Counter* relists = nullptr;
};

// Watches the Secrets of "kube-system" and hands them to the Secret handlers: the audit-log
// handler when it is enabled, none otherwise.
class SecretWatcher {
 public:
  SecretWatcher(log::Logger log, std::shared_ptr<kube::Client> cs,
                std::shared_ptr<kube::SharedInformer> secrets_informer,
                std::vector<std::shared_ptr<handler::Handler>> handlers);
  // Waits for the informer to end, that is for the stop signal given to Run to close.
  ~SecretWatcher();
  SecretWatcher(const SecretWatcher&) = delete;
  SecretWatcher& operator=(const SecretWatcher&) = delete;

  // Starts the informer, hands every existing Secret to the handlers and waits until the
  // informer has synced or `stopCh` closes; then returns while the informer goes on until
  // `stopCh` closes. Call once; `stopCh` must outlive the watcher. With no handler it only
  // logs "no secrets handlers registered".
  void Run(const StopSignal& stopCh);

 private:
  Status triggerWithExistingSecrets();

  const log::Logger log_;
  const std::shared_ptr<kube::Client> cs_;
  const std::shared_ptr<kube::SharedInformer> secrets_informer_;
  const std::vector<std::shared_ptr<handler::Handler>> handlers_;
  std::thread informer_thread_;
};

// Builds the watcher over `cs`, registering the audit-log handler when it is enabled; the
// informer and the handler reach the system through `env`.
Result<std::shared_ptr<SecretWatcher>> NewSecretWatcher(const log::Logger& log,
                                                        std::shared_ptr<kube::Client> cs,
                                                        const Options& options,
                                                        std::shared_ptr<Env> env);

}  // namespace norvane::watcher
