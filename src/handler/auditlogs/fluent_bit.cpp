#include "handler/auditlogs/fluent_bit.h"

#include <kainjow/mustache.hpp>

#include <string>

#include "cmd/execute.h"
#include "config/config.h"
#include "handler/auditlogs/files.h"

namespace norvane::auditlogs {
namespace {

namespace mustache = kainjow::mustache;

constexpr mode_t kCACertFileMode = 0644;
constexpr mode_t kConfigFileMode = 0600;

// A set flag is the text "true", which also opens its sections. Mustache has no value that
// prints "false" and keeps a section closed, so a cleared flag is false and prints nothing;
// templates write {{^Flag}}false{{/Flag}} where they need the word.
mustache::data flag(bool value) {
  return value ? mustache::data("true") : mustache::data(mustache::data::type::bool_false);
}

mustache::data templateData(const FluentBitParameters& params) {
  mustache::data data;
  data.set("Host", params.Host);
  data.set("Port", std::to_string(params.Port));
  data.set("Username", params.Username);
  data.set("Password", params.Password);
  data.set("CACert", params.CACert);
  data.set("HasCACert", flag(params.HasCACert));
  data.set("HasCredentials", flag(params.HasCredentials));
  return data;
}

Result<mustache::mustache> parseTemplate(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) return text.error();
  mustache::mustache parsed(*text);
  if (!parsed.is_valid()) return Error(parsed.error_message());
  // The configuration is no HTML page: values go in as they are.
  parsed.set_custom_escape([](const std::string& value) { return value; });
  return parsed;
}

}  // namespace

Status WriteCACertFile(const log::Logger& log, const std::string& cert) {
  const std::string& path = config::Config().SecretWatcher.AuditLogs.CACertFilePath;
  Result<ReplacementFile> file =
      ReplacementFile::Create(path, kCACertFileMode, ExistingMode::kKeep);
  if (!file.ok()) {
    log.Error("cannot open file for client's SIEM CA certificate", "file", path, file.error());
    return file.error();
  }
  Status written = file->Commit(cert);
  if (!written.ok()) {
    log.Error("cannot open write CA certificate into file", written.error());
    return written;
  }
  return OkStatus();
}

Status WriteFluentBitConfig(const log::Logger& log, const FluentBitParameters& params) {
  const config::AuditLogsConfig& settings = config::Config().SecretWatcher.AuditLogs;
  Result<mustache::mustache> tmpl = parseTemplate(settings.FluentBitTemplatePath);
  if (!tmpl.ok()) {
    log.Error("failed to parse fluent-bit template file", "template",
              settings.FluentBitTemplatePath, tmpl.error());
    return tmpl.error();
  }
  // Rendered before the file is touched, so a failing render leaves the old one in place.
  const std::string rendered = tmpl->render(templateData(params));
  if (!tmpl->is_valid()) {
    Error error(tmpl->error_message());
    log.Error("failed to execute template", error);
    return error;
  }
  Result<ReplacementFile> file = ReplacementFile::Create(settings.FluentBitConfigPath,
                                                         kConfigFileMode, ExistingMode::kReplace);
  if (!file.ok()) {
    log.Error("failed to open file", "file", settings.FluentBitConfigPath, file.error());
    return file.error();
  }
  Status written = file->Commit(rendered);
  if (!written.ok()) {
    log.Error("failed to write file", "file", settings.FluentBitConfigPath, written.error());
    return written;
  }
  return OkStatus();
}

Status RestartFluentBit() {
  return cmd::Execute({"sh", "-c", "systemctl restart fluent-bit.service"});
}

}  // namespace norvane::auditlogs
