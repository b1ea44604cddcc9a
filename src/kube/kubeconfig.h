#pragma once

// Reads a kubeconfig file into the settings a REST client needs: the current context's
// cluster and user, with every referenced file already read into memory.

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace norvane::kube {

struct RestConfig {
  std::string Server{};  // e.g. "https://127.0.0.1:6443"; may carry a path prefix
  std::string CAData{};  // PEM; empty means the system's trusted roots
  bool Insecure = false;
  std::string TLSServerName{};
  std::string CertData{};  // PEM client certificate (chain)
  std::string KeyData{};   // PEM private key
  std::string BearerToken{};
  std::string Username{};
  std::string Password{};
  // The deadline of every request but a watch; a request that runs out fails like any other.
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
};

// Loads the file at `path`. Relative file paths inside it are resolved against its folder.
// Error texts never contain key material, tokens or passwords.
Result<RestConfig> LoadKubeconfig(const std::string& path);

// Parses kubeconfig text; `dir` is the folder relative paths are resolved against.
Result<RestConfig> ParseKubeconfig(std::string_view text, const std::string& dir);

}  // namespace norvane::kube
