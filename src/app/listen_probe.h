#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace norvane::app {

// "listen tcp <address>: <what>".
Error ListenError(const std::string& address, std::string_view what);

// A TCP socket listening on `address` ("host:port", IPv6 hosts in brackets), non-blocking and
// close-on-exec, with SO_REUSEADDR (not SO_REUSEPORT: a second daemon on the port fails). The
// error reads like "listen tcp 0.0.0.0:63206: bind: Address already in use".
Result<int> ListenTcp(const std::string& address, int backlog);

// Binds `address` once and releases it: the gRPC server reports no reason when binding fails.
Status ProbeListen(const std::string& address);

}  // namespace norvane::app
