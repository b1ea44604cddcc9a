#pragma once

// The host side of an audit-log reconfiguration: the CA certificate file, the Fluent Bit
// configuration file and the service restart, all through the environment. Each file is
// replaced as a whole, never left half-written, and keeps its owner and group.

#include <string>

#include "base/result.h"
#include "env/env.h"
#include "handler/auditlogs/parameters.h"
#include "log/logger.h"

namespace norvane::auditlogs {

// Where the files of a reconfiguration are.
struct FluentBitPaths {
  std::string fluent_bit_template_path;  // read
  std::string fluent_bit_config_path;    // written, mode 0600
  std::string ca_cert_file_path;         // written, mode 0644 when new
};

// Writes the certificate to `path`: mode 0644 when the file is new, the existing file's mode
// otherwise. Logs its own failures.
Status WriteCACertFile(const log::Logger& log, Env& env, const std::string& path,
                       const std::string& cert);

// Renders the mustache template at `template_path` with the parameters: fields by name
// ({{Host}}, {{Port}} in decimal, ...), nothing escaped, flags open sections
// ({{#HasCACert}}...). Besides the seven fields of FluentBitParameters, HostName is the host
// without "https://" and TLS is set when the host has it or a CA certificate is given. A tag that
// names none of these fails, whichever sections are open. Logs its own failures.
Result<std::string> RenderFluentBitConfig(const log::Logger& log, Env& env,
                                          const std::string& template_path,
                                          const FluentBitParameters& params);

// Writes a rendered configuration to `path`, mode 0600. Logs its own failures.
Status WriteFluentBitConfig(const log::Logger& log, Env& env, const std::string& path,
                            const std::string& config);

// Runs "sh -c 'systemctl restart fluent-bit.service'"; the error carries the command's
// standard error.
Status RestartFluentBit(Env& env);

}  // namespace norvane::auditlogs
