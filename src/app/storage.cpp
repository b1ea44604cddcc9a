/*
 * Turns the storage options into a factory that makes a manifests repository around whichever
 * Kubernetes client it is handed. The steps that can fail run once, while the factory is being
 * built, so calling the factory gives a plain pointer with no error to check. The one-shot builder
 * at the end goes through the same factory, so both ways select and configure a store alike.
 */
#include "app/storage.h"

#include "app/missing_document_warning.h"
#include "consul/client.h"
#include "consul/repository.h"
#include "file/cluster_info.h"
#include "manifests/configmap_repository.h"
#include "manifests/kv_repository.h"

namespace norvane::app {

Result<RepositoryFactory> NewRepositoryFactory(const log::Logger& logger,
                                               const StorageOptions& options,
                                               std::shared_ptr<Env> env) {
  nodes::ServiceTaintKeys service_taint_keys(options.protected_taint_keys);
  switch (options.kind) {
    case manifests::StorageKind::kKeyValue: {
      Result<std::shared_ptr<consul::Client>> consul_client = consul::NewClient(
          options.consul, [env](const std::string& name) { return env->Variable(name); });
      if (!consul_client.ok()) return consul_client.error();
      auto store = std::make_shared<consul::Repository>(*consul_client);
      Result<file::ClusterInfo> cluster = file::GetClusterInfo(*env);
      if (!cluster.ok()) return Error::Wrap("cannot get cluster info", cluster.error());
      // The cluster ID is copied into the closure because the parsed cluster info ends with this
      // block. Repositories from one factory share the Consul store and differ in their Kubernetes
      // client.
      return RepositoryFactory([store, cluster_id = cluster->ClusterID, service_taint_keys,
                                env](std::shared_ptr<kube::Client> client) {
        return std::shared_ptr<manifests::Repository>(
            std::make_shared<manifests::KeyValueRepository>(store, std::move(client), cluster_id,
                                                            service_taint_keys, env));
      });
    }
    // Leaves the switch for the ConfigMap return below.
    case manifests::StorageKind::kConfigMap:
      break;
  }
  // The warning is created along with the closure, not per call, so copies of the factory share it
  // too.
  return RepositoryFactory([service_taint_keys, env,
                            warning = std::make_shared<MissingDocumentWarning>(logger)](
                               std::shared_ptr<kube::Client> client) {
    return std::shared_ptr<manifests::Repository>(std::make_shared<manifests::ConfigMapRepository>(
        std::move(client), service_taint_keys, env,
        [warning](const manifests::MissingDocument& missing) { (*warning)(missing); }));
  });
}

Result<std::shared_ptr<manifests::Repository>> getManifestsRepository(
    const log::Logger& logger, const std::shared_ptr<kube::Client>& client,
    const StorageOptions& options, std::shared_ptr<Env> env) {
  // The factory serves this one call, so with the key-value kind each call makes a new Consul
  // client and reads the cluster info again.
  Result<RepositoryFactory> factory = NewRepositoryFactory(logger, options, std::move(env));
  if (!factory.ok()) return factory.error();
  return (*factory)(client);
}

}  // namespace norvane::app
