/*
 * Turns create and update events for one named Secret into new Fluent Bit files and a service
 * restart. The event methods filter by type, name and version and pass the Secret to handle, which
 * counts the outcome of Reconfigure. Reconfigure parses, renders, writes the certificate, writes
 * the configuration and restarts, in that order, and returns at the first failure.
 */
#include "handler/auditlogs/secret_handler.h"

#include "handler/auditlogs/parameters.h"

namespace norvane::auditlogs {
namespace {

// Null for an absent object as well as for one of another type, so callers need a single check.
const kube::Secret* AsSecret(const kube::ObjectPtr& obj) {
  return dynamic_cast<const kube::Secret*>(obj.get());
}

void Count(metrics::Counter* counter) {
  if (counter != nullptr) counter->Inc();
}

}  // namespace

SecretHandler::SecretHandler(log::Logger log, SecretHandlerOptions options,
                             std::shared_ptr<Env> env)
    : log_(std::move(log)),
      secret_name_(std::move(options.secret_name)),
      paths_(std::move(options.paths)),
      env_(std::move(env)),
      metrics_(options.metrics) {}

std::shared_ptr<SecretHandler> NewSecretHandler(const log::Logger& log,
                                                const SecretHandlerOptions& options,
                                                std::shared_ptr<Env> env) {
  return std::make_shared<SecretHandler>(log, options, std::move(env));
}

void SecretHandler::ObjectCreated(const kube::ObjectPtr& obj) {
  const kube::Secret* secret = AsSecret(obj);
  if (secret == nullptr || secret->Metadata.Name != secret_name_) return;
  log_.Info("secret with audit logs has been created");
  handle(*secret);
}

void SecretHandler::ObjectDeleted(const kube::ObjectPtr&) {}

void SecretHandler::ObjectUpdated(const kube::ObjectPtr& obj_old, const kube::ObjectPtr& obj_new) {
  const kube::Secret* old_secret = AsSecret(obj_old);
  const kube::Secret* new_secret = AsSecret(obj_new);
  // An equal ResourceVersion means unchanged content, as in a resync; acting on it would restart
  // the service for nothing.
  if (old_secret == nullptr || new_secret == nullptr || old_secret->Metadata.Name != secret_name_ ||
      old_secret->Metadata.ResourceVersion == new_secret->Metadata.ResourceVersion) {
    return;
  }
  log_.Info("secret with audit logs has been updated");
  handle(*new_secret);
}

void SecretHandler::handle(const kube::Secret& secret) {
  Count(Reconfigure(secret) ? metrics_.reconfigurations_ok : metrics_.reconfigurations_error);
}

bool SecretHandler::Reconfigure(const kube::Secret& secret) {
  Result<FluentBitParameters> params = ParseFluentBitParameters(secret);
  if (!params.ok()) {
    log_.Warn("failed to parse secret parameters", params.error());
    return false;
  }
  // Held until the method returns, so that two events can't leave one Secret's certificate beside
  // another's configuration.
  std::lock_guard lock(mu_);
  // Rendered first: a template that cannot be rendered leaves both files as they were.
  Result<std::string> config =
      RenderFluentBitConfig(log_, *env_, paths_.fluent_bit_template_path, *params);
  if (!config.ok()) {
    log_.Error("failed to write fluent bit config file template", config.error());
    return false;
  }
  // Without a certificate the earlier file stays. It is written before the configuration, which
  // may refer to it.
  if (params->HasCACert) {
    if (Status written = WriteCACertFile(log_, *env_, paths_.ca_cert_file_path, params->CACert);
        !written.ok()) {
      log_.Error("failed to write CA certificate file", written.error());
      return false;
    }
  }
  if (Status written = WriteFluentBitConfig(log_, *env_, paths_.fluent_bit_config_path, *config);
      !written.ok()) {
    log_.Error("failed to write fluent bit config file template", written.error());
    return false;
  }
  // A failure here doesn't roll the files back, and it counts both as a failed restart and as a
  // failed reconfiguration.
  if (Status restarted = RestartFluentBit(*env_); !restarted.ok()) {
    Count(metrics_.restarts_error);
    log_.Error("failed to restart fluent-bit service", restarted.error());
    return false;
  }
  Count(metrics_.restarts_ok);
  log_.Info("fluent bit has been reconfigured successfully");
  return true;
}

}  // namespace norvane::auditlogs
