#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "consul/config.h"
#include "consul/settings.h"
#include "consul/transport.h"

namespace norvane::consul {

// A client of Consul's HTTP API for the key-value and status endpoints. Every request
// carries the dc parameter when a datacenter is set, ns and partition when the environment
// sets them, and the X-Consul-Token header when a token is set. An answer with an
// unexpected status is the error "Unexpected response code: %d (%s)" (status, trimmed body)
// with that HTTP status. Immutable after construction and safe for concurrent use.
class Client {
 public:
  explicit Client(const ClientSettings& settings);

  // GET /v1/status/leader; only the status is looked at.
  Status CheckLeader() const;
  // GET /v1/kv/<key>: the value, or nullopt when Consul answers 404.
  Result<std::optional<std::string>> KVGet(const std::string& key) const;
  // GET /v1/kv/<prefix>?recurse: full keys to values; empty when Consul answers 404.
  Result<std::map<std::string, std::string>> KVList(const std::string& prefix) const;
  // PUT /v1/kv/<key> with the value as body.
  Status KVPut(const std::string& key, const std::string& value) const;
  // DELETE /v1/kv/<key>.
  Status KVDelete(const std::string& key) const;

 private:
  std::string KeyTarget(const std::string& key, bool recurse) const;

  std::string query_;  // "dc=..&ns=..&partition=.." as set, escaped
  Transport transport_;
};

// Builds a client from the configuration and the environment variables that `env` looks up
// (see ResolveSettings) and probes the leader. Errors: "cannot create Consul client: %w",
// "cannot connect to Consul: %w".
Result<std::shared_ptr<Client>> NewClient(const Config& config, const EnvLookup& env);

}  // namespace norvane::consul
