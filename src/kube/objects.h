#pragma once

// The slim object model the informers cache: only what handlers read (metadata, a Node's
// taints, a Secret's data), never managedFields or status.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kube/string_map.h"
#include "kube/taint_list.h"

namespace norvane::kube {

struct ObjectMeta {
  std::string Name;
  std::string Namespace;
  std::string UID;
  std::string ResourceVersion;
  StringMap Labels;  // reads like a const std::map<std::string, std::string>
  StringMap Annotations;
};

// Any Kubernetes object: its apiVersion ("v1", "apps/v1"), kind and metadata.
struct Object {
  virtual ~Object() = default;
  std::string APIVersion;
  std::string Kind;
  ObjectMeta Metadata;
};

struct Node : Object {
  TaintList Taints;  // spec.taints, in the node's order
};

struct Secret : Object {
  std::string Type;
  std::map<std::string, std::string> Data;  // decoded bytes of data
};

using ObjectPtr = std::shared_ptr<const Object>;

}  // namespace norvane::kube
