/*
 * Merges explicit configuration with environment variables into one ClientSettings, reading token,
 * CA and client certificate files on the way. ResolveSettings drives the steps in order: the TLS
 * switch, the address that may override it, the token, then the TLS material. Variables are read
 * through the EnvLookup that is passed in, so a caller can supply another source. The first step
 * that fails ends the call with its error, and no partly filled settings are returned.
 */
#include "consul/settings.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace norvane::consul {
namespace {

// Empty text becomes nullopt here, so callers can use value_or or fall through to the next source
// without a check of their own.
std::optional<std::string> Lookup(const EnvLookup& env, const char* name) {
  std::optional<std::string> value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Go's strconv.ParseBool; nullopt for any other text (the variable is then ignored).
std::optional<bool> ParseBool(const std::string& text) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// A file's content; errors read "<path>: <reason>".
Result<std::string> ReadFileNamed(const std::string& path) {
  Result<std::string> data = ReadFile(path);
  if (data) return data;
  // The cause is preferred to the read error's own message, which gives texts such as "/x: No such
  // file or directory".
  const Error* reason = data.error().cause();
  return Error(path + ": " + (reason ? reason->message() : data.error().message()));
}

bool HasCertificate(const std::string& pem) {
  // The BIO reads the bytes of pem in place, so pem must stay unchanged until BIO_free. Parsing
  // stops at the first certificate; later blocks are not checked.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool found = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  // A failed parse leaves entries in this thread's OpenSSL error queue, where a later call could
  // take them for its own.
  ERR_clear_error();
  return found;
}

// The CA bundle of CONSUL_CACERT (a file) or else CONSUL_CAPATH (every file below a
// directory, in name order); empty when neither is set.
Result<std::string> LoadCaBundle(const EnvLookup& env) {
  if (std::optional<std::string> file = Lookup(env, "CONSUL_CACERT")) {
    Result<std::string> pem = ReadFileNamed(*file);
    if (!pem) return Error::Wrap("Error loading CA File", pem.error());
    if (!HasCertificate(*pem))
      return Error("Error loading CA File: Couldn't parse PEM in: " + *file);
    return pem;
  }
  std::optional<std::string> dir = Lookup(env, "CONSUL_CAPATH");
  if (!dir) return std::string();
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  // An iteration error ends the loop just as the last entry does; the check of ec below tells the
  // two apart.
  for (auto it = std::filesystem::recursive_directory_iterator(*dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  if (ec) return Error("Error loading CA Path: " + *dir + ": " + ec.message());
  // Directory order is unspecified; sorting gives the same bundle for the same files.
  std::sort(files.begin(), files.end());
  std::string bundle;
  for (const std::filesystem::path& path : files) {
    Result<std::string> pem = ReadFileNamed(path.string());
    if (!pem) return Error::Wrap("Error loading CA Path", pem.error());
    if (!HasCertificate(*pem)) return Error("Error loading file from CAPath: " + path.string());
    // The added newline keeps one file's END line apart from the next file's BEGIN line when a
    // file lacks a final line break.
    bundle += *pem + "\n";
  }
  return bundle;
}

// A header value must not carry control characters: they could end the header and start
// another one.
bool ValidHeaderValue(const std::string& value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall below 0x20; the
    // cast keeps such bytes allowed.
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// The first source with a token wins: configuration, file, variable. A file that can't be read is
// an error, not a reason to try the variable, while a blank file does fall through to it.
Result<std::string> ResolveToken(const Config& config, const EnvLookup& env) {
  if (!config.Token.empty()) return config.Token;
  if (std::optional<std::string> file = Lookup(env, "CONSUL_HTTP_TOKEN_FILE")) {
    Result<std::string> data = ReadFileNamed(*file);
    if (!data) return Error::Wrap("Error loading token file", data.error());
    if (std::string token(StripAsciiWhitespace(*data)); !token.empty()) return token;
  }
  return Lookup(env, "CONSUL_HTTP_TOKEN").value_or("");
}

Status ApplyAddress(const std::string& address, ClientSettings& s) {
  size_t sep = address.find("://");
  if (sep == std::string::npos) {
    s.address = address;
    return OkStatus();
  }
  std::string scheme = address.substr(0, sep);
  std::string rest = address.substr(sep + 3);
  if (scheme == "unix") {
    s.unix_socket = rest;
    return OkStatus();
  }
  // http:// leaves the scheme alone: TLS asked for by CONSUL_HTTP_SSL is kept.
  if (scheme == "https") {
    s.scheme = "https";
  } else if (scheme != "http") {
    return Error("Unknown protocol scheme: " + scheme);
  }
  size_t slash = rest.find('/');
  s.address = rest.substr(0, slash);
  if (slash != std::string::npos) s.path_prefix = rest.substr(slash);
  return OkStatus();
}

// Drops a port from host[:port] or [v6]:port.
std::string HostOnly(const std::string& server) {
  size_t colon = server.rfind(':');
  size_t bracket = server.rfind(']');
  // A last colon inside the brackets belongs to an IPv6 address and is no port separator. In
  // "[::1]:8501" the colon at 5 follows the bracket at 4, so the port is cut and "::1" remains.
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
    return server;
  }
  std::string host = server.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

Result<ClientSettings> ResolveSettings(const Config& config, const EnvLookup& env) {
  ClientSettings s;
  if (std::optional<std::string> ssl = Lookup(env, "CONSUL_HTTP_SSL"); ssl && ParseBool(*ssl)) {
    s.scheme = *ParseBool(*ssl) ? "https" : "http";
  }
  std::string address = config.Address;
  if (address.empty()) address = Lookup(env, "CONSUL_HTTP_ADDR").value_or(s.address);
  if (Status st = ApplyAddress(address, s); !st) return st.error();

  Result<std::string> token = ResolveToken(config, env);
  if (!token) return token.error();
  // Trimming a token file removes only the outer whitespace, so a line break in the middle gets
  // this far. The message leaves the token out.
  if (!ValidHeaderValue(*token)) return Error("the ACL token contains control characters");
  s.token = std::move(*token);
  s.datacenter = config.Datacenter;
  if (config.RequestTimeout > 0) s.request_timeout = std::chrono::seconds(config.RequestTimeout);
  if (config.ConnectTimeout > 0) s.connect_timeout = std::chrono::seconds(config.ConnectTimeout);
  s.ns = Lookup(env, "CONSUL_NAMESPACE").value_or("");
  s.partition = Lookup(env, "CONSUL_PARTITION").value_or("");

  Result<std::string> ca = LoadCaBundle(env);
  if (!ca) return ca.error();
  s.ca_pem = std::move(*ca);
  s.system_ca_file = Lookup(env, "SSL_CERT_FILE").value_or("");
  s.system_ca_dir = Lookup(env, "SSL_CERT_DIR").value_or("");
  std::optional<std::string> cert = Lookup(env, "CONSUL_CLIENT_CERT");
  std::optional<std::string> key = Lookup(env, "CONSUL_CLIENT_KEY");
  // With only one of the two set, neither file is opened and both PEM texts stay empty.
  if (cert && key) {
    Result<std::string> cert_pem = ReadFileNamed(*cert);
    if (!cert_pem) return Error::Wrap("Error loading client certificate", cert_pem.error());
    Result<std::string> key_pem = ReadFileNamed(*key);
    if (!key_pem) return Error::Wrap("Error loading client key", key_pem.error());
    s.client_cert_pem = std::move(*cert_pem);
    s.client_key_pem = std::move(*key_pem);
  }
  if (std::optional<std::string> name = Lookup(env, "CONSUL_TLS_SERVER_NAME")) {
    s.tls_server_name = HostOnly(*name);
  }
  if (std::optional<std::string> v = Lookup(env, "CONSUL_HTTP_SSL_VERIFY"); v && ParseBool(*v)) {
    s.verify = *ParseBool(*v);
  }
  return s;
}

}  // namespace norvane::consul
