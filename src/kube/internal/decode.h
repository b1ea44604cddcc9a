#pragma once

// Decoders from the API server's JSON to the cached objects.

#include <functional>

#include <simdjson.h>

#include "base/result.h"
#include "kube/objects.h"

namespace norvane::kube::internal {

// Turns one JSON object of a list or of a watch event into the cached form.
using ObjectDecoder = std::function<Result<ObjectPtr>(const simdjson::dom::element&)>;

Result<ObjectPtr> DecodeNode(const simdjson::dom::element& json);
Result<ObjectPtr> DecodeSecret(const simdjson::dom::element& json);

}  // namespace norvane::kube::internal
