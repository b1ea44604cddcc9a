#pragma once

// The label and taint keys that Kubernetes, the cloud provider and the cluster autoscaler
// manage. Neither the node handlers nor the manifest keeper ever set, change or remove them.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::nodes {

bool IsServiceLabel(std::string_view key);

// The built-in service taint keys and the configured ones: a taint with such a key is
// carried over from the node as it is, and a desired taint with such a key is ignored.
class ServiceTaintKeys {
 public:
  explicit ServiceTaintKeys(const std::vector<std::string>& configured = {});

  bool contains(std::string_view key) const { return keys_.contains(key); }

 private:
  std::set<std::string, std::less<>> keys_;
};

}  // namespace norvane::nodes
