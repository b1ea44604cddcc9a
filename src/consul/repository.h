#pragma once

#include <map>
#include <memory>
#include <string>

#include "consul/client.h"
#include "kv/kv.h"

namespace norvane::consul {

// The key-value store over Consul's KV endpoints. Stateless beyond its client; safe for
// concurrent use.
class Repository : public kv::KeyValueRepository {
 public:
  explicit Repository(std::shared_ptr<const Client> client);

  Status Delete(const std::string& key) override;
  // kv::ErrKeyNotFound itself, unwrapped, when Consul has no such key.
  Result<std::string> Get(const std::string& key) override;
  // Full keys (not trimmed of the prefix), the prefix matched as plain text; an empty map
  // when nothing is stored under it.
  Result<std::map<std::string, std::string>> List(const std::string& prefix) override;
  Status Set(const std::string& key, const std::string& value) override;

 private:
  std::shared_ptr<const Client> client_;
};

}  // namespace norvane::consul
