/*
 * Turns kubeconfig YAML into a RestConfig. LoadKubeconfig reads the file and hands its text and
 * folder to ParseKubeconfig, which loads the YAML and calls Parse. Parse goes from current-context
 * to the context entry, and from the names in it to one cluster and at most one user; ReadCluster
 * and ReadUser then fill the same config. Problems travel back as Error values, and yaml-cpp's
 * exceptions are turned into one at the ParseKubeconfig boundary.
 */
#include "kube/kubeconfig.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/strings.h"

namespace norvane::kube {
namespace {

// A string field of a mapping; absent and null read as empty.
Result<std::string> Text(const YAML::Node& map, const char* key, std::string_view where) {
  // `map` is const, so looking up an absent key gives an invalid node and adds nothing to the
  // document.
  const YAML::Node node = map[key];
  // Absence must be tested first, because asking an invalid node for its type throws.
  if (!node || node.IsNull()) return std::string();
  if (!node.IsScalar()) return Error(fmt::format("{}: {} must be a string", where, key));
  return node.Scalar();
}

// The `field` mapping of the entry named `name` in the list under `list` (e.g. the
// "cluster" of a "clusters" entry); nullopt-like undefined node when absent.
Result<YAML::Node> FindNamed(const YAML::Node& root, const char* list, const char* field,
                             const std::string& name) {
  const YAML::Node entries = root[list];
  // A list that is not there counts as "no such entry", and the caller words the error.
  if (!entries || entries.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
  if (!entries.IsSequence()) return Error(fmt::format("{} must be a list", list));
  YAML::Node found(YAML::NodeType::Undefined);
  for (const YAML::Node& entry : entries) {
    if (!entry.IsMap()) return Error(fmt::format("an entry of {} is not a mapping", list));
    // An entry without a name reads as an empty one and cannot match, since Parse asks for
    // non-empty names.
    auto entry_name = Text(entry, "name", list);
    if (!entry_name.ok()) return entry_name.error();
    if (*entry_name != name) continue;
    // The loop goes on after a match to get here: two clusters named "c" are an error when "c" is
    // wanted, rather than the first or the last winning. Repeats of other names are not noticed.
    if (found.IsDefined()) return Error(fmt::format("duplicate name \"{}\" in {}", name, list));
    const YAML::Node body = entry[field];
    if (body && !body.IsNull() && !body.IsMap()) {
      return Error(fmt::format("{} \"{}\": {} is not a mapping", field, name, field));
    }
    // An entry whose body is absent or null becomes an empty mapping, so it still counts as found.
    // A bare "user:" thus gives a user without credentials, and a bare "cluster:" fails later for
    // want of a server.
    found = body && body.IsMap() ? body : YAML::Node(YAML::NodeType::Map);
  }
  return found;
}

std::string ResolvePath(const std::string& dir, const std::string& path) {
  // With dir "/etc/k", "pki/ca.crt" becomes "/etc/k/pki/ca.crt". An empty dir leaves the path
  // relative to the process's working directory.
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  return (std::filesystem::path(dir) / path).string();
}

// Inline base64 data wins over a file, as in kubectl.
Result<std::string> DataOrFile(const YAML::Node& map, const char* data_key, const char* file_key,
                               const std::string& where, const std::string& dir) {
  auto data = Text(map, data_key, where);
  if (!data.ok()) return data.error();
  // The file key is not even looked up when data is present, so a path that does not exist does no
  // harm then.
  if (!data->empty()) {
    auto decoded = DecodeBase64(*data);
    if (!decoded.ok())
      return Error(fmt::format("{}: {} in {}", where, decoded.error().message(), data_key));
    return decoded;
  }
  auto file = Text(map, file_key, where);
  if (!file.ok()) return file.error();
  if (file->empty()) return std::string();
  // File contents are returned as they are; base64 applies to the inline form alone.
  return ReadFile(ResolvePath(dir, *file));
}

// Writes into `config` as it goes, so after an error it may be half filled; Parse then drops it
// and returns the error.
Status ReadCluster(const YAML::Node& cluster, const std::string& name, const std::string& dir,
                   RestConfig& config) {
  const std::string where = fmt::format("cluster \"{}\"", name);
  auto server = Text(cluster, "server", where);
  if (!server.ok()) return server.error();
  if (server->empty()) return Error(fmt::format("no server found for cluster \"{}\"", name));
  config.Server = *server;
  auto ca = DataOrFile(cluster, "certificate-authority-data", "certificate-authority", where, dir);
  if (!ca.ok()) return ca.error();
  config.CAData = std::move(*ca);
  auto server_name = Text(cluster, "tls-server-name", where);
  if (!server_name.ok()) return server_name.error();
  config.TLSServerName = *server_name;
  const YAML::Node insecure = cluster["insecure-skip-tls-verify"];
  if (insecure && !insecure.IsNull()) {
    // decode writes to config.Insecure when it succeeds, so an absent or null key leaves the
    // default of false. Besides true and false, yaml-cpp takes words such as yes and no.
    if (!insecure.IsScalar() || !YAML::convert<bool>::decode(insecure, config.Insecure)) {
      return Error(fmt::format("{}: insecure-skip-tls-verify must be true or false", where));
    }
  }
  return OkStatus();
}

bool ValidHeaderValue(std::string_view value) {
  // Reading the bytes as unsigned matters: where char is signed, a UTF-8 byte such as 0xC3 would
  // be negative, compare below 0x20 and be refused.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

Status ReadUser(const YAML::Node& user, const std::string& name, const std::string& dir,
                RestConfig& config) {
  const std::string where = fmt::format("user \"{}\"", name);
  // Refused rather than skipped: without the plugin's credentials the requests would go out under
  // another identity or none.
  if (user["exec"] && !user["exec"].IsNull()) {
    return Error(where + ": exec credential plugins are not supported");
  }
  if (user["auth-provider"] && !user["auth-provider"].IsNull()) {
    return Error(where + ": auth-provider plugins are not supported");
  }
  auto cert = DataOrFile(user, "client-certificate-data", "client-certificate", where, dir);
  if (!cert.ok()) return cert.error();
  auto key = DataOrFile(user, "client-key-data", "client-key", where, dir);
  if (!key.ok()) return key.error();
  // True when exactly one of the two is empty. An empty file counts as not given.
  if (cert->empty() != key->empty()) {
    return Error(where + ": a client certificate and a client key must be given together");
  }
  config.CertData = std::move(*cert);
  config.KeyData = std::move(*key);

  auto token = Text(user, "token", where);
  if (!token.ok()) return token.error();
  config.BearerToken = *token;
  // The token file is opened when there is no inline token, so an inline token wins even if the
  // file does not exist.
  if (config.BearerToken.empty()) {
    auto token_file = Text(user, "tokenFile", where);
    if (!token_file.ok()) return token_file.error();
    if (!token_file->empty()) {
      auto read = ReadFile(ResolvePath(dir, *token_file));
      if (!read.ok()) return read.error();
      // Token files often end in a newline, which the header check below would refuse. Trimming
      // touches the ends alone: a line break inside the token stays and is caught.
      config.BearerToken = std::string(StripAsciiWhitespace(*read));
    }
  }
  // Covers both sources. An inline token is not trimmed, so a trailing newline in it is an error.
  if (!ValidHeaderValue(config.BearerToken)) {
    return Error(where + ": token contains characters not allowed in an HTTP header");
  }
  auto username = Text(user, "username", where);
  if (!username.ok()) return username.error();
  auto password = Text(user, "password", where);
  if (!password.ok()) return password.error();
  config.Username = *username;
  config.Password = *password;
  // A user name or a password alone is enough to clash with a token.
  if (!config.BearerToken.empty() && (!config.Username.empty() || !config.Password.empty())) {
    return Error(where + ": more than one authentication method found (token and basic auth)");
  }
  return OkStatus();
}

Result<RestConfig> Parse(const YAML::Node& root, const std::string& dir) {
  if (!root.IsMap()) return Error("kubeconfig is not a YAML mapping");
  auto current = Text(root, "current-context", "kubeconfig");
  if (!current.ok()) return current.error();
  // There is no fallback to a sole or first context; the file has to name one.
  if (current->empty()) return Error("current-context is not set");

  auto context = FindNamed(root, "contexts", "context", *current);
  if (!context.ok()) return context.error();
  if (!context->IsDefined()) return Error(fmt::format("context \"{}\" not found", *current));
  const std::string where = fmt::format("context \"{}\"", *current);
  auto cluster_name = Text(*context, "cluster", where);
  if (!cluster_name.ok()) return cluster_name.error();
  auto user_name = Text(*context, "user", where);
  if (!user_name.ok()) return user_name.error();
  if (cluster_name->empty()) {
    return Error(fmt::format("cluster was not specified for context \"{}\"", *current));
  }

  RestConfig config;
  auto cluster = FindNamed(root, "clusters", "cluster", *cluster_name);
  if (!cluster.ok()) return cluster.error();
  if (!cluster->IsDefined()) {
    return Error(
        fmt::format("cluster \"{}\" was not found for context \"{}\"", *cluster_name, *current));
  }
  if (Status s = ReadCluster(*cluster, *cluster_name, dir, config); !s.ok()) return s.error();

  // A context without a user talks to the server anonymously.
  if (!user_name->empty()) {
    auto user = FindNamed(root, "users", "user", *user_name);
    if (!user.ok()) return user.error();
    if (!user->IsDefined()) {
      return Error(
          fmt::format("user \"{}\" was not found for context \"{}\"", *user_name, *current));
    }
    if (Status s = ReadUser(*user, *user_name, dir, config); !s.ok()) return s.error();
  }
  return config;
}

}  // namespace

Result<RestConfig> ParseKubeconfig(std::string_view text, const std::string& dir) {
  try {
    // Parse runs inside the try as well, since node access can throw just as loading can.
    return Parse(YAML::Load(std::string(text)), dir);
  } catch (const YAML::Exception& e) {
    // yaml-cpp's texts name the line and column and the fault, never the value.
    return Error(e.what());
  }
}

Result<RestConfig> LoadKubeconfig(const std::string& path) {
  auto text = ReadFile(path);
  // Returned without the prefix used below, as the read error already names the path.
  if (!text.ok()) return text.error();
  auto config = ParseKubeconfig(*text, std::filesystem::path(path).parent_path().string());
  if (!config.ok()) {
    return Error::Wrap(fmt::format("error loading config file \"{}\"", path), config.error());
  }
  return config;
}

}  // namespace norvane::kube
