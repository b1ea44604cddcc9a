/*
 * Builds the JSON of a Kubernetes Node that resembles one from a managed cluster in size and
 * variety. The node's name is reduced to an index from 0 to 999, and the zones, groups, addresses
 * and ids are computed from that index, so within one run of the program the same name gives the
 * same node. The labels and annotations are made first, because the managedFields part of the
 * final object lists their keys again. Timestamps, capacities and versions are fixed text, and
 * nothing is kept between calls.
 */
#include <fmt/format.h>

#include <string>

#include "kube_server/kube_server.h"

namespace norvane::testing {

namespace {

using nlohmann::json;

// Labels a managed cluster puts on its nodes, plus node-group and team labels.
json Labels(const std::string& name, int index) {
  // The index must not be negative, as "abc"[index % 3] would then read before the string. Index 7
  // gives zone eu-central-1b (7 % 3 = 1), nova-1, group-7, team-0, cc-1007 and spot "false".
  // Numbers and booleans are written as strings because Kubernetes label values are strings.
  json labels = {
      {"beta.kubernetes.io/arch", "amd64"},
      {"beta.kubernetes.io/os", "linux"},
      {"beta.kubernetes.io/instance-type", "c5.4xlarge"},
      {"kubernetes.io/arch", "amd64"},
      {"kubernetes.io/hostname", name},
      {"kubernetes.io/os", "linux"},
      {"node.kubernetes.io/instance-type", "c5.4xlarge"},
      {"node-role.kubernetes.io/worker", ""},
      {"failure-domain.beta.kubernetes.io/region", "eu-central-1"},
      {"failure-domain.beta.kubernetes.io/zone", fmt::format("eu-central-1{}", "abc"[index % 3])},
      {"topology.kubernetes.io/region", "eu-central-1"},
      {"topology.kubernetes.io/zone", fmt::format("eu-central-1{}", "abc"[index % 3])},
      {"topology.cinder.csi.openstack.org/zone", fmt::format("nova-{}", index % 3)},
      {"node.kubernetes.io/exclude-from-external-load-balancers", "false"},
      {"norvane.io/nodegroup", fmt::format("group-{}", index % 20)},
      {"norvane.io/nodegroup-type", "STANDARD"},
      {"norvane.io/cluster", "prod-eu-1"},
      {"feature.node.kubernetes.io/cpu-cpuid.AVX2", "true"},
      {"feature.node.kubernetes.io/cpu-cpuid.AVX512F", "true"},
      {"feature.node.kubernetes.io/kernel-version.major", "5"},
      {"feature.node.kubernetes.io/kernel-version.minor", "15"},
      {"feature.node.kubernetes.io/system-os_release.ID", "ubuntu"},
      {"feature.node.kubernetes.io/system-os_release.VERSION_ID", "22.04"},
      {"team", fmt::format("team-{}", index % 7)},
      {"environment", "production"},
      {"cost-center", fmt::format("cc-{}", 1000 + index % 13)},
      {"app.example.com/tier", "backend"},
      {"app.example.com/spot", index % 2 == 0 ? "true" : "false"},
      {"csi.example.com/attach-limit", "25"},
      {"monitoring.example.com/scrape", "true"},
  };
  return labels;
}

// Turns the keys of an object into the form managedFields uses for owned fields, ignoring the
// values: {"team": "team-0"} becomes {"f:team": {}}.
json FieldsOfKeys(const json& object) {
  // Starting from an explicit object makes an empty input give {} and not null.
  json fields = json::object();
  for (const auto& [key, value] : object.items()) fields["f:" + key] = json::object();
  return fields;
}

}  // namespace

// Assembles the whole node from its name. Names that hash to the same index get the same ids and
// addresses and differ only where the name itself is written: metadata.name, the hostname label
// and the Hostname address.
json RealisticNode(const std::string& name) {
  // The remainder is taken before the cast, so the value fits an int, is not negative and fills at
  // most the four digits that the id formats below reserve. std::hash promises equal results only
  // within one run, so tests should not hard-code values derived from it.
  const int index = static_cast<int>(std::hash<std::string>{}(name) % 1000);
  const json labels = Labels(name, index);
  // The CSI node id is JSON text inside a string, hence the escaped quotes and the doubled braces
  // that fmt prints as single ones. Its id, 5f0c0007-8a1e-4bde-9d3c-2b7f0c9a0007 for index 7, is
  // built with the same pattern as spec.providerID and systemUUID below; change the three
  // together. The remainders by 250 and 200 keep each part of the addresses within an octet.
  const json annotations = {
      {"node.alpha.kubernetes.io/ttl", "0"},
      {"volumes.kubernetes.io/controller-managed-attach-detach", "true"},
      {"kubeadm.alpha.kubernetes.io/cri-socket", "unix:///run/containerd/containerd.sock"},
      {"csi.volume.kubernetes.io/nodeid",
       fmt::format("{{\"cinder.csi.openstack.org\":\"5f0c{:04d}-8a1e-4bde-9d3c-2b7f0c9a{:04d}\"}}",
                   index, index)},
      {"projectcalico.org/IPv4Address",
       fmt::format("10.{}.{}.{}/16", index % 250, index % 200, 10)},
      {"projectcalico.org/IPv4IPIPTunnelAddr", fmt::format("172.16.{}.1", index % 250)},
  };
  // Covers taints with a value and no timeAdded as well as one with a timeAdded and no value.
  const json taints = json::array({
      {{"key", "node.kubernetes.io/role"}, {"value", "worker"}, {"effect", "NoSchedule"}},
      {{"key", "norvane.io/dedicated"}, {"value", "backend"}, {"effect", "NoExecute"}},
      {{"key", "node.kubernetes.io/unschedulable"},
       {"effect", "NoSchedule"},
       {"timeAdded", "2024-03-01T10:00:00Z"}},
  });
  json conditions = json::array();
  // Naming std::tuple in each element gives them all one type, three const char*, which the braced
  // list needs in order to be iterated.
  for (const auto& [type, reason, message] :
       {std::tuple{"NetworkUnavailable", "CalicoIsUp", "Calico is running on this node"},
        std::tuple{"MemoryPressure", "KubeletHasSufficientMemory",
                   "kubelet has sufficient memory available"},
        std::tuple{"DiskPressure", "KubeletHasNoDiskPressure", "kubelet has no disk pressure"},
        std::tuple{"PIDPressure", "KubeletHasSufficientPID",
                   "kubelet has sufficient PID available"},
        std::tuple{"Ready", "KubeletReady", "kubelet is posting ready status. AppArmor enabled"}}) {
    // This is the state of a healthy node: Ready is "True" and the problem conditions are "False".
    // The type is a const char*, so it is made a std::string to compare the text and not the
    // pointers.
    conditions.push_back({{"type", type},
                          {"status", std::string(type) == "Ready" ? "True" : "False"},
                          {"lastHeartbeatTime", "2024-03-05T12:31:07Z"},
                          {"lastTransitionTime", "2024-03-01T10:02:11Z"},
                          {"reason", reason},
                          {"message", message}});
  }
  json images = json::array();
  for (int i = 0; i < 14; ++i) {
    // The digest is padded to the 64 hex digits of a SHA-256 and differs for each i. For i = 2 it
    // ends in 3ddf (2 * 7919 + 1 = 15839), the tag is v1.2.2 and the size is 12469134.
    images.push_back(
        {{"names",
          {fmt::format("registry.example.com/platform/component-{}@sha256:{:064x}", i,
                       i * 7919 + 1),
           fmt::format("registry.example.com/platform/component-{}:v1.{}.{}", i, i % 5, i)}},
         {"sizeBytes", 10'000'000 + i * 1'234'567}});
  }
  json node = {
      {"kind", "Node"},
      {"apiVersion", "v1"},
      {"metadata",
       {{"name", name},
        {"uid", fmt::format("8d1c{:04d}-3f2a-4c1b-9e8d-7a6b5c4d{:04d}", index, index)},
        {"resourceVersion", "1"},
        {"creationTimestamp", "2024-03-01T10:00:00Z"},
        {"labels", labels},
        {"annotations", annotations},
        {"managedFields",
         json::array(
             {{{"manager", "kubelet"},
               {"operation", "Update"},
               {"apiVersion", "v1"},
               {"time", "2024-03-05T12:31:07Z"},
               {"fieldsType", "FieldsV1"},
               {"fieldsV1",
                {{"f:metadata",
                  {{"f:annotations", FieldsOfKeys(annotations)},
                   {"f:labels", FieldsOfKeys(labels)}}},
                 {"f:status",
                  {{"f:allocatable", {{"f:cpu", json::object()}, {"f:memory", json::object()}}},
                   {"f:conditions", {{"k:{\"type\":\"Ready\"}", {{"f:message", json::object()}}}}},
                   {"f:images", json::object()},
                   {"f:nodeInfo", {{"f:bootID", json::object()}}}}}}}},
              {{"manager", "kube-controller-manager"},
               {"operation", "Update"},
               {"apiVersion", "v1"},
               {"time", "2024-03-01T10:02:11Z"},
               {"fieldsType", "FieldsV1"},
               {"fieldsV1",
                {{"f:spec", {{"f:podCIDR", json::object()}, {"f:podCIDRs", json::object()}}}}}},
              {{"manager", "norvane"},
               {"operation", "Update"},
               {"apiVersion", "v1"},
               {"time", "2024-03-01T10:03:00Z"},
               {"fieldsType", "FieldsV1"},
               {"fieldsV1", {{"f:spec", {{"f:taints", json::object()}}}}}}})}}},
      {"spec",
       {{"podCIDR", fmt::format("10.244.{}.0/24", index % 250)},
        {"podCIDRs", {fmt::format("10.244.{}.0/24", index % 250)}},
        {"providerID",
         fmt::format("openstack:///5f0c{:04d}-8a1e-4bde-9d3c-2b7f0c9a{:04d}", index, index)},
        {"taints", taints}}},
      {"status",
       {{"capacity",
         {{"cpu", "16"},
          {"ephemeral-storage", "101430960Ki"},
          {"memory", "32780412Ki"},
          {"pods", "110"},
          {"hugepages-2Mi", "0"}}},
        {"allocatable",
         {{"cpu", "15800m"},
          {"ephemeral-storage", "93478772582"},
          {"memory", "31629436Ki"},
          {"pods", "110"},
          {"hugepages-2Mi", "0"}}},
        {"conditions", conditions},
        {"addresses",
         {{{"type", "InternalIP"},
           {"address", fmt::format("10.0.{}.{}", index % 250, index % 200)}},
          {{"type", "Hostname"}, {"address", name}}}},
        {"daemonEndpoints", {{"kubeletEndpoint", {{"Port", 10250}}}}},
        {"nodeInfo",
         {{"machineID", fmt::format("{:032x}", index * 104729ULL)},
          {"systemUUID", fmt::format("5f0c{:04d}-8a1e-4bde-9d3c-2b7f0c9a{:04d}", index, index)},
          {"bootID", fmt::format("b00t{:04d}-1111-2222-3333-444455556666", index)},
          {"kernelVersion", "5.15.0-91-generic"},
          {"osImage", "Ubuntu 22.04.3 LTS"},
          {"containerRuntimeVersion", "containerd://1.7.2"},
          {"kubeletVersion", "v1.27.8"},
          {"kubeProxyVersion", "v1.27.8"},
          {"operatingSystem", "linux"},
          {"architecture", "amd64"}}},
        {"images", images}}},
  };
  return node;
}

}  // namespace norvane::testing
