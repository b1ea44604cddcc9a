#include "handler/auditlogs/fluent_bit.h"

#include <fmt/format.h>
#include <kainjow/mustache.hpp>

#include <set>
#include <string>

namespace norvane::auditlogs {
namespace {

namespace mustache = kainjow::mustache;

constexpr mode_t kCACertFileMode = 0644;
constexpr mode_t kConfigFileMode = 0600;

// A set flag is the text "true", which also opens its sections. Mustache has no value that
// prints "false" and keeps a section closed, so a cleared flag is false and prints nothing;
// templates write {{^Flag}}false{{/Flag}} where they need the word.
mustache::data Flag(bool value) {
  return value ? mustache::data("true") : mustache::data(mustache::data::type::bool_false);
}

struct Flags {
  bool HasCACert, HasCredentials;
};

mustache::data TemplateData(const FluentBitParameters& params, const Flags& flags) {
  mustache::data data;
  data.set("Host", params.Host);
  data.set("HostName", std::string(HostName(params)));
  data.set("Port", std::to_string(params.Port));
  data.set("Username", params.Username);
  data.set("Password", params.Password);
  data.set("CACert", params.CACert);
  data.set("HasCACert", Flag(flags.HasCACert));
  data.set("HasCredentials", Flag(flags.HasCredentials));
  return data;
}

// Looks names up as mustache does and remembers those that name nothing, which mustache
// would render as empty text.
class RecordingContext : public mustache::context<std::string> {
 public:
  RecordingContext(const mustache::data* data, std::set<std::string>& unknown)
      : mustache::context<std::string>(data), unknown_(unknown) {}

  const mustache::data* get(const std::string& name) const override {
    return Record(name, mustache::context<std::string>::get(name));
  }
  const mustache::data* get_partial(const std::string& name) const override {
    return Record(name, mustache::context<std::string>::get_partial(name));
  }

 private:
  const mustache::data* Record(const std::string& name, const mustache::data* found) const {
    if (found == nullptr) unknown_.insert(name);
    return found;
  }
  std::set<std::string>& unknown_;
};

// The names of tags that name no field. A tag is looked up only where its sections open,
// so the template is rendered under every combination of the flags.
std::set<std::string> UnknownNames(mustache::mustache& tmpl, const FluentBitParameters& params) {
  std::set<std::string> unknown;
  for (unsigned bits = 0; bits < 4; ++bits) {
    const mustache::data data =
        TemplateData(params, {.HasCACert = (bits & 1) != 0, .HasCredentials = (bits & 2) != 0});
    RecordingContext context(&data, unknown);
    tmpl.render(context);
  }
  return unknown;
}

Result<mustache::mustache> ParseTemplate(Env& env, const std::string& path) {
  Result<std::string> text = env.ReadFile(path);
  if (!text.ok()) return text.error();
  mustache::mustache parsed(*text);
  if (!parsed.is_valid()) return Error(parsed.error_message());
  // The configuration is no HTML page: values go in as they are.
  parsed.set_custom_escape([](const std::string& value) { return value; });
  return parsed;
}

Result<std::string> Render(mustache::mustache& tmpl, const FluentBitParameters& params) {
  if (std::set<std::string> unknown = UnknownNames(tmpl, params); !unknown.empty()) {
    return Error(fmt::format("unknown template fields: {}", fmt::join(unknown, ", ")));
  }
  std::string rendered = tmpl.render(TemplateData(
      params, {.HasCACert = params.HasCACert, .HasCredentials = params.HasCredentials}));
  if (!tmpl.is_valid()) return Error(tmpl.error_message());
  return rendered;
}

// A replacement names its failing step first; these steps come once the file is open.
bool FailedAfterOpening(const Error& error) {
  const std::string& message = error.message();
  return message.starts_with("write ") || message.starts_with("sync ") ||
         message.starts_with("rename ");
}

}  // namespace

Status WriteCACertFile(const log::Logger& log, Env& env, const std::string& path,
                       const std::string& cert) {
  Status written = env.ReplaceFile(path, cert, kCACertFileMode, ExistingMode::kKeep);
  if (written.ok()) return OkStatus();
  if (FailedAfterOpening(written.error())) {
    log.Error("cannot open write CA certificate into file", written.error());
  } else {
    log.Error("cannot open file for client's SIEM CA certificate", "file", path, written.error());
  }
  return written;
}

Result<std::string> RenderFluentBitConfig(const log::Logger& log, Env& env,
                                          const std::string& template_path,
                                          const FluentBitParameters& params) {
  Result<mustache::mustache> tmpl = ParseTemplate(env, template_path);
  if (!tmpl.ok()) {
    log.Error("failed to parse fluent-bit template file", "template", template_path, tmpl.error());
    return tmpl.error();
  }
  Result<std::string> rendered = Render(*tmpl, params);
  if (!rendered.ok()) log.Error("failed to execute template", rendered.error());
  return rendered;
}

Status WriteFluentBitConfig(const log::Logger& log, Env& env, const std::string& path,
                            const std::string& config) {
  Status written = env.ReplaceFile(path, config, kConfigFileMode, ExistingMode::kReplace);
  if (written.ok()) return OkStatus();
  if (FailedAfterOpening(written.error())) {
    log.Error("failed to write file", "file", path, written.error());
  } else {
    log.Error("failed to open file", "file", path, written.error());
  }
  return written;
}

Status RestartFluentBit(Env& env) {
  return env.RunProgram({"sh", "-c", "systemctl restart fluent-bit.service"});
}

}  // namespace norvane::auditlogs
