#include "handler/helpers/meta.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace norvane::helpers {
namespace {

struct Kind {
  std::string_view api_version;
  std::string_view kind;
};

constexpr std::array kKnownKinds = {
    Kind{"v1", "Pod"},
    Kind{"v1", "Service"},
    Kind{"v1", "Namespace"},
    Kind{"v1", "Secret"},
    Kind{"v1", "PersistentVolume"},
    Kind{"v1", "ReplicationController"},
    Kind{"v1", "Node"},
    Kind{"apps/v1", "Deployment"},
    Kind{"apps/v1", "DaemonSet"},
    Kind{"apps/v1", "ReplicaSet"},
    Kind{"batch/v1", "Job"},
    Kind{"extensions/v1beta1", "Ingress"},
};

bool IsKnownKind(const kube::Object& obj) {
  // The typed records know their kind even when the API server left apiVersion and kind out
  // (it does for the items of a list).
  if (dynamic_cast<const kube::Node*>(&obj) != nullptr ||
      dynamic_cast<const kube::Secret*>(&obj) != nullptr) {
    return true;
  }
  return std::any_of(kKnownKinds.begin(), kKnownKinds.end(), [&](const Kind& known) {
    return known.api_version == obj.APIVersion && known.kind == obj.Kind;
  });
}

}  // namespace

kube::ObjectMeta GetObjectMetaData(const kube::ObjectPtr& obj) {
  if (obj == nullptr || !IsKnownKind(*obj)) return {};
  return obj->Metadata;
}

}  // namespace norvane::helpers
