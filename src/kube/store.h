#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "kube/objects.h"

namespace norvane::kube {

// Read access to an informer's cache, safe for concurrent use: what a controller looks up.
class StoreReader {
 public:
  virtual ~StoreReader() = default;
  // The object with the key ("namespace/name", or "name"); nullptr when none has it.
  virtual Result<ObjectPtr> GetByKey(const std::string& key) const = 0;
  virtual std::vector<ObjectPtr> List() const = 0;
};

}  // namespace norvane::kube
