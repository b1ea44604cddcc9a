#pragma once

#include <memory>
#include <string>

#include <grpcpp/server.h>

#include "app/health.h"
#include "base/result.h"

namespace norvane::app {

// The gRPC server with the health service, bound to one TCP address.
class HealthEndpoint {
 public:
  // Binds `address` ("host:port", IPv6 hosts in brackets) and starts serving. The error
  // reads like "listen tcp 0.0.0.0:63206: bind: Address already in use".
  static Result<std::unique_ptr<HealthEndpoint>> Listen(const std::string& address);

  // Blocks until the server has been stopped.
  void Wait() { server_->Wait(); }
  // Accepts nothing new and waits for the calls in progress.
  void GracefulStop() { server_->Shutdown(); }
  // Ends every connection and call at once.
  void HardStop();

 private:
  HealthEndpoint() = default;
  HealthcheckServer service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace norvane::app
