/*
 * Checks that metadata is returned for the listed pairs of API version and kind and comes back
 * empty for others. Generic makes plain objects, which can be recognized only by their two text
 * fields, while the last test uses typed records without setting those fields. SampleMeta fills in
 * the same metadata everywhere, so a blank name in a result means that the object was not
 * recognized.
 */
#include "handler/helpers/meta.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace norvane::helpers {
namespace {

kube::ObjectMeta SampleMeta() {
  kube::ObjectMeta meta;
  meta.Name = "worker-0";
  meta.Namespace = "ns";
  meta.Labels = {{"tier", "web"}};
  meta.Annotations = {{"note", "x"}};
  return meta;
}

std::shared_ptr<kube::Object> Generic(std::string api_version, std::string kind) {
  auto obj = std::make_shared<kube::Object>();
  obj->APIVersion = std::move(api_version);
  obj->Kind = std::move(kind);
  obj->Metadata = SampleMeta();
  return obj;
}

TEST(GetObjectMetaDataTest, CopiesMetadataOfListedKinds) {
  const std::vector<std::pair<std::string, std::string>> known = {
      {"v1", "Pod"},
      {"v1", "Service"},
      {"v1", "Namespace"},
      {"v1", "Secret"},
      {"v1", "PersistentVolume"},
      {"v1", "ReplicationController"},
      {"v1", "Node"},
      {"apps/v1", "Deployment"},
      {"apps/v1", "DaemonSet"},
      {"apps/v1", "ReplicaSet"},
      {"batch/v1", "Job"},
      {"extensions/v1beta1", "Ingress"},
  };
  for (const auto& [apiVersion, kind] : known) {
    kube::ObjectMeta meta = GetObjectMetaData(Generic(apiVersion, kind));
    EXPECT_EQ(meta.Name, "worker-0") << apiVersion << " " << kind;
    EXPECT_EQ(meta.Labels.at("tier"), "web") << apiVersion << " " << kind;
    EXPECT_EQ(meta.Annotations.at("note"), "x") << apiVersion << " " << kind;
  }
}

TEST(GetObjectMetaDataTest, EmptyForOtherKindsAndNull) {
  // Near misses show that both fields must match together and exactly: Pod is known in v1 but not
  // in apps/v1, and node in lower case is not Node.
  const std::vector<std::pair<std::string, std::string>> unknown = {
      {"v1", "ConfigMap"},
      {"apps/v1", "StatefulSet"},
      {"networking.k8s.io/v1", "Ingress"},
      {"apps/v1", "Pod"},
      {"v1", "node"},
      {"", ""},
  };
  for (const auto& [apiVersion, kind] : unknown) {
    kube::ObjectMeta meta = GetObjectMetaData(Generic(apiVersion, kind));
    EXPECT_EQ(meta.Name, "") << apiVersion << " " << kind;
    EXPECT_TRUE(meta.Labels.empty()) << apiVersion << " " << kind;
  }
  // Null is an accepted argument and gives the same empty metadata as an unknown kind.
  EXPECT_EQ(GetObjectMetaData(nullptr).Name, "");
}

TEST(GetObjectMetaDataTest, TypedNodesAndSecretsWithoutKindText) {
  // Neither text field is set here, so it is the dynamic type that identifies the record.
  auto node = std::make_shared<kube::Node>();
  node->Metadata = SampleMeta();
  auto secret = std::make_shared<kube::Secret>();
  secret->Metadata = SampleMeta();
  EXPECT_EQ(GetObjectMetaData(node).Name, "worker-0");
  EXPECT_EQ(GetObjectMetaData(secret).Labels.at("tier"), "web");
}

}  // namespace
}  // namespace norvane::helpers
