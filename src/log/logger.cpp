/*
 * Creates loggers and forwards their level checks, flushing, reopening and exit to a shared core.
 * InitLogger resolves the output paths, opens the core on them and pairs it with an empty context.
 * The named With helpers each fix one key and go through With, so they follow its rules and return
 * a new logger, leaving the current one as it was.
 */
#include "log/logger.h"

#include <cstdlib>

#include "log/core.h"
#include "log/outputs.h"

namespace norvane::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

Result<Logger> InitLogger(const InitLoggerOpts& opts) {
  Level level = opts.Debug ? Level::kDebug : Level::kInfo;
  Result<OutputPaths> paths = outputConfig(opts.File, opts.UseStdout);
  // Either failure returns its error before a Logger exists, so a caller never gets one without an
  // opened core.
  if (!paths.ok()) return paths.error();
  Result<std::shared_ptr<detail::Core>> core = detail::Core::Open(level, *paths);
  if (!core.ok()) return core.error();
  return Logger(std::move(*core), std::make_shared<const std::string>());
}

Logger Logger::Discard() {
  // Built once, on first use, with thread-safe initialisation; the copies handed out share its
  // core and context.
  static const Logger kDiscard(std::make_shared<detail::Core>(Level::kInfo),
                               std::make_shared<const std::string>());
  return kDiscard;
}

bool Logger::Enabled(Level level) const { return core_->Enabled(level); }

void Logger::Sync() const { core_->Sync(); }

Status Logger::Reopen() const { return core_->Reopen(); }

void Logger::Exit() const {
  // Has to come first, because _Exit runs no destructors or atexit handlers that could still flush
  // the outputs.
  core_->Sync();
  // No destructor may run: other threads still hold the logger and joinable threads.
  std::_Exit(1);
}

Logger Logger::WithTaskID(std::string_view id) const { return With("task_id", id); }
Logger Logger::WithClusterID(std::string_view id) const { return With("cluster_id", id); }
Logger Logger::WithRequestID(std::string_view id) const { return With("request_id", id); }
Logger Logger::WithProjectID(std::string_view id) const { return With("project_id", id); }
Logger Logger::WithNodegroupID(std::string_view id) const { return With("nodegroup_id", id); }
Logger Logger::WithNodeID(std::string_view id) const { return With("zum_node_id", id); }
Logger Logger::WithDomainID(std::string_view id) const { return With("domain_id", id); }
Logger Logger::WithSubject(std::string_view subject) const { return With("nats_subject", subject); }
Logger Logger::WithRegistryID(std::string_view id) const { return With("registry_id", id); }
Logger Logger::WithServerID(std::string_view id) const { return With("server_id", id); }
Logger Logger::WithNodeHostname(std::string_view hostname) const {
  return With("node_hostname", hostname);
}
Logger Logger::WithAddonID(std::string_view id) const { return With("addon_id", id); }
Logger Logger::WithAddonType(std::string_view type) const { return With("addon_type", type); }
Logger Logger::WithAddonVersion(std::string_view version) const {
  return With("addon_version", version);
}
Logger Logger::WithNamespace(std::string_view ns) const { return With("namespace", ns); }

}  // namespace norvane::log
