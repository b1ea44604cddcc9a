/*
 * Feeds the Secrets of one namespace to the registered handlers from two sources: a listing made
 * once at start, and an informer that runs on its own thread until the stop signal closes.
 * Building the watcher connects the handlers to the informer, and only Run starts any traffic. The
 * sources aren't coordinated, so a Secret that exists at start can reach a handler as created
 * twice.
 */
#include "watcher/secret_watcher.h"

#include <chrono>
#include <string>
#include <utility>

#include "kube/parse.h"
#include "kube/runtime.h"

namespace norvane::watcher {

const Error errFailedCacheSyncInformer = Error::Sentinel("failed to sync informer cache");

namespace {

// The informer takes this name while the start-up listing takes the path below. Change them
// together, or the handlers would get Secrets from two namespaces.
constexpr char kNamespace[] = "kube-system";
constexpr char kSecretsPath[] = "/api/v1/namespaces/kube-system/secrets";  // of kNamespace

}  // namespace

SecretWatcher::SecretWatcher(log::Logger log, std::shared_ptr<kube::Client> cs,
                             std::shared_ptr<kube::SharedInformer> secrets_informer,
                             std::vector<std::shared_ptr<handler::Handler>> handlers)
    : log_(std::move(log)),
      cs_(std::move(cs)),
      secrets_informer_(std::move(secrets_informer)),
      handlers_(std::move(handlers)) {}

SecretWatcher::~SecretWatcher() {
  // The thread isn't joinable if Run was never called or returned early for want of handlers, and
  // joining it then would throw.
  if (informer_thread_.joinable()) informer_thread_.join();
}

Result<std::shared_ptr<SecretWatcher>> NewSecretWatcher(const log::Logger& log,
                                                        std::shared_ptr<kube::Client> cs,
                                                        const Options& options,
                                                        std::shared_ptr<Env> env) {
  std::vector<std::shared_ptr<handler::Handler>> handlers;
  if (options.audit_logs_enabled) {
    log.Info("registered audit logs secrets handler");
    // Takes a copy of env, which must happen before env is moved into the informer below.
    handlers.push_back(auditlogs::NewSecretHandler(log, options.audit_logs, env));
  }
  std::shared_ptr<kube::SharedInformer> informer =
      kube::NewSecretInformer(cs, kNamespace, options.resync_period, log, std::move(env),
                              {.request_timeout = options.request_timeout,
                               .watch_restarts = options.watch_restarts,
                               .relists = options.relists});
  for (const std::shared_ptr<handler::Handler>& h : handlers) {
    // Each callback holds its own shared pointer to the handler, so the handler lives as long as
    // the informer can call it.
    informer->AddEventHandler({
        .AddFunc = [h](const kube::ObjectPtr& obj) { h->ObjectCreated(obj); },
        .UpdateFunc = [h](const kube::ObjectPtr& old_obj,
                          const kube::ObjectPtr& new_obj) { h->ObjectUpdated(old_obj, new_obj); },
        .DeleteFunc = [h](const kube::ObjectPtr& obj) { h->ObjectDeleted(obj); },
        .AllDeliveredFunc = nullptr,
    });
  }
  return std::make_shared<SecretWatcher>(log, std::move(cs), std::move(informer),
                                         std::move(handlers));
}

void SecretWatcher::Run(const StopSignal& stopCh) {
  if (handlers_.empty()) {
    log_.Info("no secrets handlers registered");
    return;
  }
  // Assigning to a std::thread that is still joinable ends the process, which is why Run may be
  // called just once. The lambda shares ownership of the informer but only refers to the stop
  // signal.
  informer_thread_ =
      std::thread([informer = secrets_informer_, &stopCh] { informer->Run(stopCh); });
  // A failed listing is reported but doesn't end Run, since the informer lists the Secrets on its
  // own.
  if (Status triggered = triggerWithExistingSecrets(); !triggered.ok()) {
    log_.Error("failed to trigger handlers with existing secrets", triggered.error());
    kube::HandleError(triggered.error());
  }
  if (!kube::WaitForCacheSync(stopCh, [this] { return secrets_informer_->HasSynced(); })) {
    kube::HandleError(errFailedCacheSyncInformer);
    return;
  }
  log_.Info("norvane secret watcher synced and ready");
}

Status SecretWatcher::triggerWithExistingSecrets() {
  Result<std::string> list = cs_->Get(kSecretsPath);
  if (!list.ok()) return list.error();
  Result<std::vector<kube::ObjectPtr>> secrets = kube::ParseSecretList(*list);
  if (!secrets.ok()) return secrets.error();
  // Reached only when the whole list has been parsed, so a malformed answer delivers nothing.
  for (const kube::ObjectPtr& secret : *secrets) {
    for (const std::shared_ptr<handler::Handler>& h : handlers_) h->ObjectCreated(secret);
  }
  return OkStatus();
}

}  // namespace norvane::watcher
