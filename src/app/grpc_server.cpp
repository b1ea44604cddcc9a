#include "app/grpc_server.h"

#include <grpc/support/time.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "app/listen_probe.h"

namespace norvane::app {

Result<std::unique_ptr<HealthEndpoint>> HealthEndpoint::Listen(const std::string& address) {
  if (Status probe = ProbeListen(address); !probe.ok()) return probe.error();
  std::unique_ptr<HealthEndpoint> endpoint(new HealthEndpoint());
  grpc::ServerBuilder builder;
  // Without SO_REUSEPORT a second daemon on the same port fails instead of sharing it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int bound_port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound_port);
  builder.RegisterService(&endpoint->service_);
  endpoint->server_ = builder.BuildAndStart();
  if (!endpoint->server_ || bound_port == 0) return ListenError(address, "bind failed");
  return endpoint;
}

// A deadline already past: the calls in progress are cancelled at once.
void HealthEndpoint::HardStop() { server_->Shutdown(gpr_inf_past(GPR_CLOCK_MONOTONIC)); }

}  // namespace norvane::app
