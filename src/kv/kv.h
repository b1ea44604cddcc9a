#pragma once

#include <map>
#include <string>

#include "base/result.h"

namespace norvane::kv {

// Returned (by identity) by Get for a key that does not exist.
extern const Error ErrKeyNotFound;

// A key-value store.
class KeyValueRepository {
 public:
  virtual ~KeyValueRepository() = default;
  virtual Status Delete(const std::string& key) = 0;
  virtual Result<std::string> Get(const std::string& key) = 0;
  // Every key under the prefix with its value; an empty map when there is none.
  virtual Result<std::map<std::string, std::string>> List(const std::string& prefix) = 0;
  virtual Status Set(const std::string& key, const std::string& value) = 0;
};

}  // namespace norvane::kv
