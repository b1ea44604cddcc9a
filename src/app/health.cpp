/*
 * Answers health checks over gRPC without consulting any state: reaching the handler is itself the
 * proof of health. The request is ignored, so the answer does not depend on the service name asked
 * for.
 */
#include "app/health.h"

namespace norvane::app {

using grpc::health::v1::HealthCheckResponse;

grpc::Status HealthcheckServer::Check(grpc::ServerContext* context,
                                      const grpc::health::v1::HealthCheckRequest* /*request*/,
                                      HealthCheckResponse* response) {
  // A cancelled call still returns an OK status; only the body says UNKNOWN.
  response->set_status(context->IsCancelled() ? HealthCheckResponse::UNKNOWN
                                              : HealthCheckResponse::SERVING);
  return grpc::Status::OK;
}

// Returns at once without writing to the stream, so a client gets the status instead of a first
// message.
grpc::Status HealthcheckServer::Watch(grpc::ServerContext* /*context*/,
                                      const grpc::health::v1::HealthCheckRequest* /*request*/,
                                      grpc::ServerWriter<HealthCheckResponse>* /*writer*/) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Watching is not supported");
}

grpc::Status HealthcheckServer::List(grpc::ServerContext* /*context*/,
                                     const grpc::health::v1::HealthListRequest* /*request*/,
                                     grpc::health::v1::HealthListResponse* /*response*/) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Listing is not supported");
}

}  // namespace norvane::app
