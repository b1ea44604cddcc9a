#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "handler/clock.h"
#include "kube/client.h"
#include "log/logger.h"

namespace norvane::handler {

// Sends the same patch of the named Node up to `attempts` times: again only after a
// conflict, each conflict followed by a 100 ms pause (the last one too). Every failed send
// is logged at error level with `failure`. Returns the last error, or success.
Status patchNodeWithRetries(kube::Client& cs, const std::string& nodeName, kube::PatchType type,
                            std::string_view patch, std::int64_t attempts, const Clock& clock,
                            const ::norvane::log::Logger& log,
                            const ::norvane::log::Message& failure);

}  // namespace norvane::handler
