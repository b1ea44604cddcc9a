/*
 * Reads a YAML file through Env and decodes its text fields into a ClusterInfo. GetClusterInfo
 * supplies the fixed path, openClusterInfo reads the file and words the errors, and Decode does
 * the parsing, turning a syntax error thrown by the parser into an Error value. An empty document
 * or an absent field leaves strings empty and is no failure.
 */
#include "file/cluster_info.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>

namespace norvane::file {
namespace {

constexpr const char* kClusterInfoDir = "/etc/kubernetes";
constexpr const char* kClusterInfoName = "cluster-info.yaml";

// A text field: a scalar as written, empty when absent or null.
Result<std::string> TextField(const YAML::Node& doc, const char* key) {
  YAML::Node node = doc[key];
  if (!node.IsDefined() || node.IsNull()) return std::string();
  if (!node.IsScalar()) {
    // Mark counts lines from 0, so the first line is reported as 1.
    return Error("line " + std::to_string(node.Mark().line + 1) + ": cannot unmarshal " +
                 (node.IsSequence() ? "!!seq" : "!!map") + " into string (key " + key + ")");
  }
  return node.Scalar();
}

Result<ClusterInfo> Decode(const std::string& text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
  ClusterInfo info;
  if (!doc.IsDefined() || doc.IsNull()) return info;
  if (!doc.IsMap()) {
    // Neither null nor a map, so what remains is a sequence or a scalar, and a scalar is named
    // !!str whatever its value.
    return Error("line " + std::to_string(doc.Mark().line + 1) + ": cannot unmarshal " +
                 (doc.IsSequence() ? "!!seq" : "!!str") + " into ClusterInfo");
  }
  struct Field {
    const char* key;
    std::string* out;
  };
  // The first field of a wrong type ends the decoding, so a caller gets no half-filled result.
  for (const Field& f : {Field{"cluster_id", &info.ClusterID}, Field{"region", &info.Region},
                         Field{"zones", &info.Zones}}) {
    Result<std::string> value = TextField(doc, f.key);
    if (!value) return value.error();
    *f.out = std::move(*value);
  }
  return info;
}

}  // namespace

Result<ClusterInfo> GetClusterInfo(Env& env) {
  return openClusterInfo(env, (std::filesystem::path(kClusterInfoDir) / kClusterInfoName).string());
}

Result<ClusterInfo> openClusterInfo(Env& env, const std::string& path) {
  Result<std::string> text = env.ReadFile(path);
  if (!text) {
    // The reader names its failing step first; the system's reason is the cause.
    const Error& reason = text.error().cause() ? *text.error().cause() : text.error();
    // Tells a failed open from a later step by the reader's message prefix; the path is added only
    // for the open.
    if (text.error().message().starts_with("open ")) {
      return Error::Wrap("failed to open file " + path, reason);
    }
    return Error::Wrap("cannot read cluster info file", reason);
  }
  Result<ClusterInfo> info = Decode(*text);
  if (!info) return Error::Wrap("failed to unmarshal cluster info", info.error());
  return info;
}

}  // namespace norvane::file
