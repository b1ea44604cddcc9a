#pragma once

#include <cstdint>
#include <string>

namespace norvane::consul {

// Seconds that a Consul request, and the connection it needs, may take when the
// configuration gives no positive value.
inline constexpr std::int64_t kDefaultRequestTimeout = 30;
inline constexpr std::int64_t kDefaultConnectTimeout = 5;

// Connection settings of the Consul agent, from the "consul" section of the configuration.
struct Config {
  std::string Address;
  std::string Token;
  std::string Datacenter;
  // Seconds; zero or negative takes the default. A Consul that stops answering makes a
  // request fail after these, so no caller waits on it without a limit.
  std::int64_t RequestTimeout = 0;
  std::int64_t ConnectTimeout = 0;
};

}  // namespace norvane::consul
