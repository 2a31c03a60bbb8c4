#include "tools/devgateway/gateway_service.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

namespace ostrel::devgateway {

namespace gw = gateway_protocol;

namespace {

grpc::Status Rejected(grpc::StatusCode code, const std::string& message) {
  return grpc::Status(code, message);
}

// The checks an activation shares with a job stream; verb names the call as the messages do.
grpc::Status CheckJobRequest(const char* verb, const std::string& type, const std::string& worker,
                             int64_t timeout) {
  if (type.empty()) {
    return Rejected(grpc::StatusCode::INVALID_ARGUMENT,
                    fmt::format("Expected to {} with type to be present, but it was blank", verb));
  }
  if (worker.empty()) {
    return Rejected(
        grpc::StatusCode::INVALID_ARGUMENT,
        fmt::format("Expected to {} with worker to be present, but it was blank", verb));
  }
  if (timeout < 1) {
    return Rejected(
        grpc::StatusCode::INVALID_ARGUMENT,
        fmt::format("Expected to {} with timeout to be greater than zero, but it was {}", verb,
                    timeout));
  }
  return grpc::Status::OK;
}

// Empty, or the text of a JSON object.
bool IsObjectDocument(const std::string& text) {
  if (text.empty()) return true;
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return doc.is_object();
}

}  // namespace

GatewayService::GatewayService(const Options& options, JobStore& jobs, TokenIssuer& tokens,
                               BasicAuthCheck& basic)
    : options_(options), jobs_(jobs), tokens_(tokens), basic_(basic) {}

grpc::Status GatewayService::Authorize(const grpc::ServerContext* context) {
  if (auto denied = tokens_.Authorize(context); !denied.ok()) return denied;
  return basic_.Authorize(context);
}

grpc::Status GatewayService::Topology(grpc::ServerContext* context, const gw::TopologyRequest*,
                                      gw::TopologyResponse* response) {
  if (auto denied = Authorize(context); !denied.ok()) return denied;
  auto* broker = response->add_brokers();
  broker->set_nodeid(0);
  broker->set_host("127.0.0.1");
  broker->set_port(port_.load());
  broker->set_version(options_.Version);
  auto* partition = broker->add_partitions();
  partition->set_partitionid(1);
  partition->set_role(gw::Partition::LEADER);
  partition->set_health(gw::Partition::HEALTHY);
  response->set_clustersize(1);
  response->set_partitionscount(1);
  response->set_replicationfactor(1);
  response->set_gatewayversion(options_.Version);
  return grpc::Status::OK;
}

grpc::Status GatewayService::ActivateJobs(grpc::ServerContext* context,
                                          const gw::ActivateJobsRequest* request,
                                          grpc::ServerWriter<gw::ActivateJobsResponse>* writer) {
  if (auto denied = Authorize(context); !denied.ok()) return denied;
  if (auto invalid =
          CheckJobRequest("activate jobs", request->type(), request->worker(), request->timeout());
      !invalid.ok()) {
    return invalid;
  }
  if (request->maxjobstoactivate() < 1) {
    return Rejected(grpc::StatusCode::INVALID_ARGUMENT,
                    fmt::format("Expected to activate jobs with maxJobsToActivate to be "
                                "greater than zero, but it was {}",
                                request->maxjobstoactivate()));
  }
  jobs_.Activate(context, request, writer);
  return grpc::Status::OK;
}

grpc::Status GatewayService::StreamActivatedJobs(grpc::ServerContext* context,
                                                 const gw::StreamActivatedJobsRequest* request,
                                                 grpc::ServerWriter<gw::ActivatedJob>* writer) {
  if (!options_.JobStreams) {
    return gw::Gateway::Service::StreamActivatedJobs(context, request, writer);
  }
  if (auto denied = Authorize(context); !denied.ok()) return denied;
  if (auto invalid = CheckJobRequest("stream activated jobs", request->type(), request->worker(),
                                     request->timeout());
      !invalid.ok()) {
    return invalid;
  }
  jobs_.Stream(context, request, writer);
  if (context->IsCancelled()) return grpc::Status::CANCELLED;
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the job stream was closed by the gateway");
}

grpc::Status GatewayService::CompleteJob(grpc::ServerContext* context,
                                         const gw::CompleteJobRequest* request,
                                         gw::CompleteJobResponse*) {
  if (auto denied = Authorize(context); !denied.ok()) return denied;
  if (!IsObjectDocument(request->variables())) {
    return Rejected(grpc::StatusCode::INVALID_ARGUMENT,
                    fmt::format("Property 'variables' is invalid: Expected document to be a "
                                "root level object, but was '{}'",
                                request->variables()));
  }
  return jobs_.Complete(request);
}

grpc::Status GatewayService::FailJob(grpc::ServerContext* context,
                                     const gw::FailJobRequest* request, gw::FailJobResponse*) {
  if (auto denied = Authorize(context); !denied.ok()) return denied;
  return jobs_.Fail(request);
}

}  // namespace ostrel::devgateway
