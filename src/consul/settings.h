#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "consul/config.h"

namespace norvane::consul {

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Everything a client needs to reach Consul, resolved from the configuration, the standard
// Consul environment variables and the defaults.
struct ClientSettings {
  std::string scheme = "http";             // "http" or "https"
  std::string address = "127.0.0.1:8500";  // host[:port]; unused with a Unix socket
  std::string path_prefix;                 // "" or "/<prefix>" of a reverse proxy
  std::string unix_socket;                 // when set, connect through this socket
  std::string token;                       // secret: never logged, never in a message
  std::string datacenter;
  std::string ns;
  std::string partition;
  // TLS: PEM texts read at construction. A CA bundle is the only one trusted; an empty one
  // means the system's store.
  std::string ca_pem;
  // The system's store where SSL_CERT_FILE and SSL_CERT_DIR move it, as OpenSSL and Go read
  // them; empty: the TLS library's built-in paths.
  std::string system_ca_file;
  std::string system_ca_dir;
  std::string client_cert_pem;
  std::string client_key_pem;
  std::string tls_server_name;  // host name to verify instead of the address's host
  bool verify = true;
  // Bounds of one request as a whole and of the connection it opens.
  std::chrono::seconds request_timeout{kDefaultRequestTimeout};
  std::chrono::seconds connect_timeout{kDefaultConnectTimeout};
};

// Settings given in the configuration win; empty ones are filled from CONSUL_HTTP_ADDR,
// CONSUL_HTTP_TOKEN_FILE (over CONSUL_HTTP_TOKEN), CONSUL_HTTP_SSL, CONSUL_HTTP_SSL_VERIFY,
// CONSUL_CACERT (over CONSUL_CAPATH), CONSUL_CLIENT_CERT with CONSUL_CLIENT_KEY,
// CONSUL_TLS_SERVER_NAME, CONSUL_NAMESPACE and CONSUL_PARTITION (and the system's CA store
// from SSL_CERT_FILE and SSL_CERT_DIR), else from the defaults
// (127.0.0.1:8500 over plain HTTP). Empty variables count as unset. The address may start
// with "http://", "https://" (TLS) or "unix://" (a socket path); another scheme fails with
// "Unknown protocol scheme: %s". Time-outs that are zero or negative take their defaults.
Result<ClientSettings> ResolveSettings(const Config& config, const EnvLookup& env);

}  // namespace norvane::consul
