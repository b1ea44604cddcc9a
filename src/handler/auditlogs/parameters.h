#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kube/objects.h"

namespace norvane::auditlogs {

// The validated audit-log destination, as the Fluent Bit template sees it.
struct FluentBitParameters {
  std::string Host;  // keeps a leading "https://"
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string CACert;  // the whole "ca.crt" text: PEM CERTIFICATE blocks and blanks alone
  bool HasCACert = false;
  bool HasCredentials = false;  // both Username and Password set
};

// Fixed validation errors, returned unwrapped. None quotes a value of the Secret.
extern const Error errHostRequired;
extern const Error errHostInvalidChars;
extern const Error errHostForbidden;
extern const Error errPortRequired;
extern const Error errPortNotInRange;
extern const Error errAuthParamsInvalidChars;
extern const Error errAuthParamsEnvReference;
extern const Error errCannotParseCACert;

// Host without its "https://" prefix: what a client connects to.
std::string_view HostName(const FluentBitParameters& params);

// Reads and validates the keys "host", "port", "username", "password" and "ca.crt" of the
// Secret's data, in that order; the first failing key decides the error.
Result<FluentBitParameters> ParseFluentBitParameters(const kube::Secret& secret);

}  // namespace norvane::auditlogs
