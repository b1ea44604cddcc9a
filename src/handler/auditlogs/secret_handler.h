#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "env/env.h"
#include "handler/auditlogs/fluent_bit.h"
#include "handler/handler.h"
#include "kube/objects.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace norvane::auditlogs {

// What the audit-log handler counts; a null pointer is not counted.
struct AuditLogMetrics {
  metrics::Counter* reconfigurations_ok = nullptr;  // Secrets acted on, by the outcome
  metrics::Counter* reconfigurations_error = nullptr;
  metrics::Counter* restarts_ok = nullptr;  // Fluent Bit restarts, by the outcome
  metrics::Counter* restarts_error = nullptr;
};

// What the audit-log handler acts on and where it writes.
struct SecretHandlerOptions {
  std::string secret_name;  // of the audit-log Secret; empty: no Secret is ever acted on
  FluentBitPaths paths;
  AuditLogMetrics metrics{};
};

// Reconfigures Fluent Bit when the audit-log Secret is created or changes: validates it, writes the
// CA certificate and the configuration, and restarts the service. A deleted Secret changes nothing
// on the host. Failures are logged; the next change of the Secret is the retry.
class SecretHandler : public handler::Handler {
 public:
  SecretHandler(log::Logger log, SecretHandlerOptions options, std::shared_ptr<Env> env);

  void ObjectCreated(const kube::ObjectPtr& obj) override;
  void ObjectDeleted(const kube::ObjectPtr& obj) override;
  void ObjectUpdated(const kube::ObjectPtr& obj_old, const kube::ObjectPtr& obj_new) override;

 private:
  // One reconfiguration; validation runs before the lock, files and restart under it.
  void handle(const kube::Secret& secret);
  bool Reconfigure(const kube::Secret& secret);  // false after a logged failure

  const log::Logger log_;
  const std::string secret_name_;
  const FluentBitPaths paths_;
  const std::shared_ptr<Env> env_;
  const AuditLogMetrics metrics_;
  std::mutex mu_;
};

std::shared_ptr<SecretHandler> NewSecretHandler(const log::Logger& log,
                                                const SecretHandlerOptions& options,
                                                std::shared_ptr<Env> env);

}  // namespace norvane::auditlogs
