#pragma once

#include <string>

namespace norvane::consul {

// Connection settings of the Consul agent, from the "consul" section of the configuration.
struct Config {
  std::string Address;
  std::string Token;
  std::string Datacenter;
};

}  // namespace norvane::consul
