#pragma once

#include <map>
#include <mutex>
#include <string>

#include "log/logger.h"
#include "manifests/configmap_repository.h"

namespace norvane::app {

// Warns that a desired-state ConfigMap has no "config" key, naming the keys it has, once per
// version of the ConfigMap: the handlers read it every few seconds, and the empty desired
// state it gives strips every group taint without another word. Safe for concurrent use.
class MissingDocumentWarning {
 public:
  explicit MissingDocumentWarning(log::Logger log) : log_(std::move(log)) {}

  void operator()(const manifests::MissingDocument& missing);

 private:
  const log::Logger log_;
  std::mutex mutex_;
  std::map<std::string, std::string> warned_;  // ConfigMap -> the version last warned of
};

}  // namespace norvane::app
