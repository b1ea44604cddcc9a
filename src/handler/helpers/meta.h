#pragma once

#include "kube/objects.h"

namespace norvane::helpers {

// A copy of the metadata of a Pod, Service, Namespace, Secret, PersistentVolume,
// ReplicationController, Node (core v1), Deployment, DaemonSet, ReplicaSet (apps v1), Job
// (batch v1) or Ingress (extensions v1beta1); empty metadata for any other kind and for null.
kube::ObjectMeta GetObjectMetaData(const kube::ObjectPtr& obj);

}  // namespace norvane::helpers
