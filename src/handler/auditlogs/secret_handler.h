#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "handler/handler.h"
#include "kube/objects.h"
#include "log/logger.h"

namespace norvane::auditlogs {

// Reconfigures Fluent Bit when the audit-log Secret (secret_watcher.audit_logs.secret_name)
// is created or changes: validates it, writes the CA certificate and the configuration, and
// restarts the service. A deleted Secret changes nothing on the host. Failures are logged;
// the next change of the Secret is the retry.
class SecretHandler : public handler::Handler {
 public:
  SecretHandler(log::Logger log, std::string secret_name);

  void ObjectCreated(const kube::ObjectPtr& obj) override;
  void ObjectDeleted(const kube::ObjectPtr& obj) override;
  void ObjectUpdated(const kube::ObjectPtr& obj_old, const kube::ObjectPtr& obj_new) override;

 private:
  // One reconfiguration; validation runs before the lock, files and restart under it.
  void handle(const kube::Secret& secret);

  const log::Logger log_;
  const std::string secretName_;
  std::mutex mu_;
};

// A handler for the configured Secret name.
std::shared_ptr<SecretHandler> NewSecretHandler(const log::Logger& log);

}  // namespace norvane::auditlogs
