#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace norvane::app {

// "listen tcp <address>: <what>".
Error ListenError(const std::string& address, std::string_view what);

// Binds `address` ("host:port", IPv6 hosts in brackets) once and releases it: the servers
// report no reason when binding fails. The error reads like
// "listen tcp 0.0.0.0:63206: bind: Address already in use".
Status ProbeListen(const std::string& address);

}  // namespace norvane::app
