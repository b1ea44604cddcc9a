/*
 * Wraps one generated stub on an unencrypted loopback channel, so a test can ask for the health of
 * several services through one object.
 */
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "grpc/health/v1/health.grpc.pb.h"

namespace norvane::testing {

// A client of a daemon's gRPC health endpoint on 127.0.0.1.
class HealthClient {
 public:
  explicit HealthClient(int port)
      : stub_(grpc::health::v1::Health::NewStub(grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()))) {}

  // One Check, given two seconds.
  grpc::Status Check(const std::string& service, grpc::health::v1::HealthCheckResponse* response) {
    // gRPC allows a context to serve one call, so each Check makes its own.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    grpc::health::v1::HealthCheckRequest request;
    request.set_service(service);
    return stub_->Check(&context, request, response);
  }

  // The client owns the stub, so the reference must not outlive it.
  grpc::health::v1::Health::Stub& Stub() { return *stub_; }

 private:
  std::unique_ptr<grpc::health::v1::Health::Stub> stub_;
};

}  // namespace norvane::testing
