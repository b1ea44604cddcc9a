#include "handler/auditlogs/parameters.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "handler/auditlogs/pem.h"
#include "handler/auditlogs/plain_text.h"

namespace norvane::auditlogs {

const Error errHostRequired = Error::Sentinel("host is required");
const Error errHostInvalidChars =
    Error::Sentinel("host may starts with https:// and can contain only domain or ip");
const Error errHostForbidden = Error::Sentinel("this host is forbidden");
const Error errPortRequired = Error::Sentinel("port is required");
const Error errPortNotInRange = Error::Sentinel("port should be between 0 and 65535");
const Error errAuthParamsInvalidChars =
    Error::Sentinel("auth parameters can't contain space characters or start with $");
const Error errAuthParamsEnvReference =
    Error::Sentinel("auth parameters can't contain ${: fluent bit would expand it");
const Error errCannotParseCACert = Error::Sentinel("cannot parse CA certificate");

namespace {

constexpr std::array<std::string_view, 3> kForbiddenHostEndings = {"localhost", "127.0.0.1",
                                                                   "0.0.0.0"};
constexpr std::string_view kSecureScheme = "https://";
// The longest domain name (RFC 1035), without the final dot.
constexpr std::size_t kMaxHostLength = 253;

// Secret data are bytes: Latin-1 makes every byte one character, so RE2's ASCII classes,
// "\s" ([\t\n\f\r ]) and the end anchor apply byte by byte.
RE2::Options PatternOptions() {
  RE2::Options options(RE2::Quiet);
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

const RE2& HostPattern() {
  static const RE2 kPattern(R"(^(https://)?[a-zA-Z0-9.\-_]+$)", PatternOptions());
  return kPattern;
}

const RE2& InvalidCredentialsPattern() {
  static const RE2 kPattern(R"((\s|^\$))", PatternOptions());
  return kPattern;
}

std::optional<std::string_view> parseString(const kube::Secret& secret, const std::string& key) {
  auto it = secret.Data.find(key);
  if (it == secret.Data.end()) return std::nullopt;
  return std::string_view(it->second);
}

bool hasInvalidCharacter(std::string_view value) {
  return RE2::PartialMatch(value, InvalidCredentialsPattern()) || !IsPlainText(value);
}

// A signed decimal integer of 64 bits: optional sign, digits only, leading zeros allowed.
Result<std::int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return Error(fmt::format("parsing \"{}\": invalid syntax", text));
  // Accumulated as a negative number, whose range includes the minimum.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error(fmt::format("parsing \"{}\": invalid syntax", text));
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 - digit;
  }
  if (overflow || (!negative && value == kMin)) {
    return Error(fmt::format("parsing \"{}\": value out of range", text));
  }
  return negative ? value : -value;
}

std::string_view WithoutScheme(std::string_view host) {
  if (host.starts_with(kSecureScheme)) host.remove_prefix(kSecureScheme.size());
  return host;
}

// A host name as the resolver reads it: in lower case, without final dots.
std::string ResolverName(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  std::string name(host);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// Whether the C library reads `name` as an IPv4 address on this host (127.0.0.0/8) or as an
// address of no host (0.0.0.0/8), in any spelling it accepts: "127.1", "2130706433",
// "0x7f000001", "0". The host pattern admits no ":", so no IPv6 literal gets this far.
bool IsLocalAddress(const std::string& name) {
  in_addr address{};
  if (::inet_aton(name.c_str(), &address) == 0) return false;
  const std::uint32_t first_octet = ntohl(address.s_addr) >> 24;
  return first_octet == 127 || first_octet == 0;
}

Result<std::string> parseHost(const kube::Secret& secret) {
  std::optional<std::string_view> host = parseString(secret, "host");
  if (!host) return errHostRequired;
  const std::string_view name = WithoutScheme(*host);
  if (name.size() > kMaxHostLength) return errHostInvalidChars;
  if (!RE2::PartialMatch(*host, HostPattern())) return errHostInvalidChars;
  const std::string resolved = ResolverName(name);
  for (std::string_view ending : kForbiddenHostEndings) {
    if (std::string_view(resolved).ends_with(ending)) return errHostForbidden;
  }
  if (IsLocalAddress(resolved)) return errHostForbidden;
  return std::string(*host);
}

Result<std::int64_t> parsePort(const kube::Secret& secret) {
  std::optional<std::string_view> text = parseString(secret, "port");
  if (!text) return errPortRequired;
  Result<std::int64_t> port = ParseInt(*text);
  if (!port.ok()) return Error::Wrap("invalid port", port.error());
  if (*port < 0 || *port > 65535) return errPortNotInRange;
  return *port;
}

Result<std::string> ParseCredential(const kube::Secret& secret, const std::string& key) {
  std::string_view value = parseString(secret, key).value_or("");
  if (hasInvalidCharacter(value)) return errAuthParamsInvalidChars;
  if (value.find("${") != std::string_view::npos) return errAuthParamsEnvReference;
  return std::string(value);
}

Result<std::string> parseUsername(const kube::Secret& secret) {
  return ParseCredential(secret, "username");
}

Result<std::string> parsePassword(const kube::Secret& secret) {
  return ParseCredential(secret, "password");
}

// Certificates and the blanks between them, nothing else: the CA text goes whole into its
// file and, where the template says so, into Fluent Bit's configuration, where any other
// text (a comment, a key, a line of settings) would be read as well.
bool IsCertificateBundle(std::string_view text) {
  const std::optional<std::vector<PEMBlock>> blocks = ReadPEMBlocks(text);
  return blocks && std::all_of(blocks->begin(), blocks->end(), [](const PEMBlock& block) {
           return block.Label == "CERTIFICATE" && block.Headers.empty() &&
                  block.Body.find_first_not_of(" \t\r\n") != std::string_view::npos;
         });
}

Result<std::string> parseCACert(const kube::Secret& secret) {
  std::string_view cert = parseString(secret, "ca.crt").value_or("");
  if (cert.empty()) return std::string();
  // Line breaks and tabs belong to PEM text; no other control character does.
  if (!IsPlainText(cert, "\t\n\r") || !IsCertificateBundle(cert)) return errCannotParseCACert;
  return std::string(cert);
}

}  // namespace

std::string_view HostName(const FluentBitParameters& params) { return WithoutScheme(params.Host); }

Result<FluentBitParameters> ParseFluentBitParameters(const kube::Secret& secret) {
  FluentBitParameters params;
  Result<std::string> host = parseHost(secret);
  if (!host.ok()) return host.error();
  params.Host = std::move(*host);
  Result<std::int64_t> port = parsePort(secret);
  if (!port.ok()) return port.error();
  params.Port = *port;
  Result<std::string> username = parseUsername(secret);
  if (!username.ok()) return username.error();
  params.Username = std::move(*username);
  Result<std::string> password = parsePassword(secret);
  if (!password.ok()) return password.error();
  params.Password = std::move(*password);
  Result<std::string> ca_cert = parseCACert(secret);
  if (!ca_cert.ok()) return ca_cert.error();
  params.CACert = std::move(*ca_cert);
  params.HasCredentials = !params.Username.empty() && !params.Password.empty();
  params.HasCACert = !params.CACert.empty();
  return params;
}

}  // namespace norvane::auditlogs
