#include "app/storage.h"

#include "app/missing_document_warning.h"
#include "consul/client.h"
#include "consul/repository.h"
#include "file/cluster_info.h"
#include "manifests/configmap_repository.h"
#include "manifests/kv_repository.h"

namespace norvane::app {

Result<std::shared_ptr<manifests::Repository>> getManifestsRepository(
    const log::Logger& logger, const std::shared_ptr<kube::Client>& client,
    const StorageOptions& options, std::shared_ptr<Env> env) {
  nodes::ServiceTaintKeys serviceTaintKeys(options.protected_taint_keys);
  switch (options.kind) {
    case manifests::StorageKind::kKeyValue: {
      Result<std::shared_ptr<consul::Client>> consul_client = consul::NewClient(options.consul);
      if (!consul_client.ok()) return consul_client.error();
      auto store = std::make_shared<consul::Repository>(*consul_client);
      Result<file::ClusterInfo> cluster = file::GetClusterInfo();
      if (!cluster.ok()) return Error::Wrap("cannot get cluster info", cluster.error());
      return std::shared_ptr<manifests::Repository>(std::make_shared<manifests::KeyValueRepository>(
          store, client, cluster->ClusterID, std::move(serviceTaintKeys), env));
    }
    case manifests::StorageKind::kConfigMap:
      break;
  }
  return std::shared_ptr<manifests::Repository>(std::make_shared<manifests::ConfigMapRepository>(
      client, std::move(serviceTaintKeys), env,
      [warning = std::make_shared<MissingDocumentWarning>(logger)](
          const manifests::MissingDocument& missing) { (*warning)(missing); }));
}

}  // namespace norvane::app
