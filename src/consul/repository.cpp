/*
 * Maps the key-value store interface onto the Consul client, one client call per operation. A
 * failed call is wrapped with the operation's own text, while a key that Consul does not have
 * becomes the shared not-found error.
 */
#include "consul/repository.h"

namespace norvane::consul {

Repository::Repository(std::shared_ptr<const Client> client) : client_(std::move(client)) {}

Status Repository::Delete(const std::string& key) {
  if (Status s = client_->KVDelete(key); !s) return Error::Wrap("delete key failed", s.error());
  return OkStatus();
}

Result<std::string> Repository::Get(const std::string& key) {
  Result<std::optional<std::string>> value = client_->KVGet(key);
  if (!value) return Error::Wrap("cannot get value from consul", value.error());
  // The request itself succeeded here; only the key is absent.
  if (!value->has_value()) return kv::ErrKeyNotFound;
  // The first star opens the Result, the second the optional.
  return std::move(**value);
}

Result<std::map<std::string, std::string>> Repository::List(const std::string& prefix) {
  Result<std::map<std::string, std::string>> entries = client_->KVList(prefix);
  if (!entries) return Error::Wrap("cannot list keys from consul", entries.error());
  return entries;
}

Status Repository::Set(const std::string& key, const std::string& value) {
  if (Status s = client_->KVPut(key, value); !s) {
    return Error::Wrap("cannot put KV to Consul", s.error());
  }
  return OkStatus();
}

}  // namespace norvane::consul
