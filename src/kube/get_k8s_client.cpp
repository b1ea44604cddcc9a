/*
 * Loads a kubeconfig, sets the request timeout and builds the REST client, logging a failure of
 * either step once and returning it wrapped under the same text.
 */
#include <utility>

#include "kube/client.h"
#include "kube/kubeconfig.h"
#include "kube/rest_client.h"
#include "log/logger.h"

namespace norvane::kube {

Result<std::shared_ptr<Client>> GetK8sClient(const log::Logger& logger,
                                             const std::string& kubeconfig_path,
                                             std::chrono::seconds request_timeout,
                                             std::shared_ptr<Env> env, ClientMetrics metrics) {
  auto config = LoadKubeconfig(kubeconfig_path);
  if (!config.ok()) {
    logger.Error("failed to load config from path", log::NamedError(config.error()));
    return Error::Wrap("failed to load config from path", config.error());
  }
  // Must come before the build, which takes the configuration by move. It replaces whatever
  // timeout the loaded configuration held.
  config->Timeout = request_timeout;
  auto client = RestClient::New(std::move(*config), std::move(env), metrics);
  if (!client.ok()) {
    logger.Error("failed to create cs from config", log::NamedError(client.error()));
    return Error::Wrap("failed to create cs from config", client.error());
  }
  // Hands the REST client out as its base type, sharing the same ownership.
  return std::shared_ptr<Client>(std::move(*client));
}

}  // namespace norvane::kube
