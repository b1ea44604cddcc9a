#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kube/objects.h"

namespace norvane::kube {

// One Node as a get returns it, in the form the informer caches.
Result<std::shared_ptr<const Node>> ParseNode(std::string_view json);

// The Secrets of a list answer, in list order, in the form the informer caches; a null or
// absent "items" is an empty list.
Result<std::vector<ObjectPtr>> ParseSecretList(std::string_view json);

}  // namespace norvane::kube
