// The development gateway's gRPC service: checks each call's credentials and request and hands the
// call to the job store. Topology describes a one-broker cluster on the server's own port; calls it
// does not serve answer UNIMPLEMENTED, as the generated base class does.
//
// Thread-safety: gRPC calls the member functions from many threads at once; set_port may come
// at any time.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>

#include "tools/devgateway/basic_auth.h"
#include "tools/devgateway/devgateway.h"
#include "tools/devgateway/job_store.h"
#include "tools/devgateway/token_endpoint.h"
#include "zeebe.grpc.pb.h"

namespace ostrel::devgateway {

class GatewayService final : public gateway_protocol::Gateway::Service {
 public:
  // options, jobs, tokens and basic must outlive the service.
  GatewayService(const Options& options, JobStore& jobs, TokenIssuer& tokens,
                 BasicAuthCheck& basic);
  // Known only once the server listens.
  void set_port(int port) { port_.store(port); }

  grpc::Status Topology(grpc::ServerContext* context, const gateway_protocol::TopologyRequest*,
                        gateway_protocol::TopologyResponse* response) override;
  grpc::Status ActivateJobs(
      grpc::ServerContext* context, const gateway_protocol::ActivateJobsRequest* request,
      grpc::ServerWriter<gateway_protocol::ActivateJobsResponse>* writer) override;
  grpc::Status StreamActivatedJobs(
      grpc::ServerContext* context, const gateway_protocol::StreamActivatedJobsRequest* request,
      grpc::ServerWriter<gateway_protocol::ActivatedJob>* writer) override;
  grpc::Status CompleteJob(grpc::ServerContext* context,
                           const gateway_protocol::CompleteJobRequest* request,
                           gateway_protocol::CompleteJobResponse*) override;
  grpc::Status FailJob(grpc::ServerContext* context,
                       const gateway_protocol::FailJobRequest* request,
                       gateway_protocol::FailJobResponse*) override;

 private:
  // The call's token (OAuth mode) and Basic credentials (Basic mode).
  grpc::Status Authorize(const grpc::ServerContext* context);

  const Options& options_;
  JobStore& jobs_;
  TokenIssuer& tokens_;
  BasicAuthCheck& basic_;
  std::atomic<int> port_{0};
};

}  // namespace ostrel::devgateway
