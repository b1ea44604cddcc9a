#pragma once

#include <string>

#include "base/result.h"

namespace norvane::testing {

// A Kubernetes API server of the test's own (scripts/kube-test-server with its own folder and
// free ports), for a test that restarts it without disturbing the server other tests share.
// Stopped when the object ends.
class PrivateApiServer {
 public:
  // `dir` is the server's work folder (etcd data, keys, logs).
  explicit PrivateApiServer(std::string dir);
  ~PrivateApiServer();
  PrivateApiServer(const PrivateApiServer&) = delete;
  PrivateApiServer& operator=(const PrivateApiServer&) = delete;

  // Starts etcd and kube-apiserver and waits until the server is ready; the admin kubeconfig.
  Result<std::string> Start();

  // Stops kube-apiserver (SIGTERM to the pid it recorded), then starts it again and waits until
  // it is ready; etcd keeps running, so every object stays.
  Status RestartApiServer();

 private:
  Status Script(const std::string& command);

  const std::string dir_;
  const int api_port_;
  const int etcd_port_;
  const int etcd_peer_port_;
  bool started_ = false;
};

}  // namespace norvane::testing
