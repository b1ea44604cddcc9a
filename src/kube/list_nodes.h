#pragma once

#include <memory>
#include <vector>

#include "base/result.h"
#include "kube/client.h"
#include "kube/objects.h"

namespace norvane::kube {

// Every Node of the cluster in the form the informer caches, listed in pages of `page_size`
// with the informer's decoder, in the server's order (by name).
Result<std::vector<std::shared_ptr<const Node>>> ListNodes(Client& client, int page_size = 500);

}  // namespace norvane::kube
