#pragma once

#include <string_view>

#include "base/error.h"

namespace norvane::kube::internal {

// The Error for a non-2xx answer, with http_status() set: the `message` of the API server's
// Status object when the body is one, else a text that names the status.
Error StatusError(long http_status, std::string_view body);

}  // namespace norvane::kube::internal
