// The least a job can cost with the service's libraries: one thread that long-polls the gateway
// (the synchronous gRPC API, where the calling thread reads its own answer), publishes each job's
// "sent" variable at QoS 0 on a libmosquitto client that writes on the same thread, and completes
// the job, with no templates, no pool and no hand-off between threads. The offered-rate bench runs
// it beside the service as the floor of its CPU per job.
//
//   floor_worker <gateway host:port> <job type> <broker port> <topic>
//
// Runs until SIGTERM or SIGINT; exit status 1 when a call fails.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <mosquitto.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

#include "zeebe.grpc.pb.h"

namespace {

volatile std::sig_atomic_t stopping = 0;

// The number after "sent": in the job's variables, as its text.
std::string SentOf(const std::string& variables) {
  const size_t at = variables.find("\"sent\":");
  if (at == std::string::npos) return "0";
  const size_t from = at + 7;
  const size_t to = variables.find_first_not_of("0123456789", from);
  return variables.substr(from, to - from);
}

int Fail(const std::string& what) {
  fmt::print(stderr, "floor_worker: {}\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return Fail("usage: floor_worker <gateway host:port> <job type> <port> <topic>");
  std::signal(SIGTERM, [](int) { stopping = 1; });
  std::signal(SIGINT, [](int) { stopping = 1; });
  const std::string type = argv[2];
  const std::string topic = argv[4];

  mosquitto_lib_init();
  mosquitto* broker = mosquitto_new(nullptr, true, nullptr);
  // Without a network loop libmosquitto writes a publication in mosquitto_publish itself; a long
  // keep-alive spares the pings nothing would send.
  if (broker == nullptr ||
      mosquitto_connect(broker, "127.0.0.1", std::atoi(argv[3]), 3600) != MOSQ_ERR_SUCCESS) {
    return Fail("cannot connect to the broker");
  }

  auto gateway = gateway_protocol::Gateway::NewStub(
      grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials()));
  gateway_protocol::ActivateJobsRequest poll;
  poll.set_type(type);
  poll.set_worker("floor");
  poll.set_timeout(300000);
  poll.set_maxjobstoactivate(32);
  poll.set_requesttimeout(1000);  // short, so a stop is seen soon
  while (stopping == 0) {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    auto reader = gateway->ActivateJobs(&call, poll);
    gateway_protocol::ActivateJobsResponse response;
    while (reader->Read(&response)) {
      for (const auto& job : response.jobs()) {
        const std::string payload = "map[sent:" + SentOf(job.variables()) + "]";
        if (mosquitto_publish(broker, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 0, false) != MOSQ_ERR_SUCCESS) {
          return Fail("publish failed");
        }
        grpc::ClientContext complete;
        complete.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        gateway_protocol::CompleteJobRequest request;
        request.set_jobkey(job.key());
        gateway_protocol::CompleteJobResponse answer;
        if (grpc::Status status = gateway->CompleteJob(&complete, request, &answer); !status.ok()) {
          return Fail("complete job: " + status.error_message());
        }
      }
    }
    if (grpc::Status status = reader->Finish(); !status.ok() && stopping == 0) {
      return Fail("activate jobs: " + status.error_message());
    }
  }
  mosquitto_disconnect(broker);
  mosquitto_destroy(broker);
  mosquitto_lib_cleanup();
  return 0;
}
