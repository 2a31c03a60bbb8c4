// The development gateway, spoken to with the raw gateway protocol: what a job worker can observe.
#include "tools/devgateway/devgateway.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "test/support/process.h"
#include "zeebe.grpc.pb.h"

namespace ostrel::devgateway {
namespace {

namespace gw = gateway_protocol;
using ostrel::testing::WaitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One StreamActivatedJobs call, read on a thread of its own unless it is to hold back.
class RawStream {
 public:
  // Opens the call at once, always as worker "w1" and for the "<default>" tenant. With read false
  // nothing takes messages off the stream until End, so the gateway's writes back up behind gRPC
  // flow control.
  RawStream(gw::Gateway::Stub& stub, const std::string& type, int64_t timeoutMs, bool read) {
    gw::StreamActivatedJobsRequest request;
    request.set_type(type);
    request.set_worker("w1");
    request.set_timeout(timeoutMs);
    request.add_tenantids("<default>");
    reader_ = stub.StreamActivatedJobs(&call_, request);
    if (read) {
      reading_ = std::thread([this] {
        gw::ActivatedJob job;
        while (reader_->Read(&job)) {
          // The lock is taken only after Read has returned, so Jobs() never waits for the next
          // message to arrive. The job is copied because the next Read overwrites it.
          std::lock_guard lock(mu_);
          jobs_.push_back(job);
        }
      });
    }
  }
  // Cancelling is what lets the reading thread be joined: a stream that the gateway keeps open
  // would otherwise leave Read, and so the join, waiting.
  ~RawStream() { End(true); }

  // Returns a snapshot; jobs read later don't change it, so callers that wait for more have to ask
  // again.
  std::vector<gw::ActivatedJob> Jobs() {
    std::lock_guard lock(mu_);
    return jobs_;
  }
  // The call's status once it has ended: at once when cancel, else when the gateway ends it.
  grpc::Status End(bool cancel) {
    // Finish may be called only once per call, so the first status is kept for later callers, the
    // destructor among them. The flag has no lock: End is meant for the one thread that owns the
    // stream.
    if (ended_) return status_;
    ended_ = true;
    if (cancel) call_.TryCancel();
    // The reading thread must be gone before the loop below reads from the same reader. When
    // cancel is false this waits until the gateway ends the stream.
    if (reading_.joinable()) reading_.join();
    gw::ActivatedJob rest;
    // Finish expects the stream to be read to its end. Messages drained here are dropped and don't
    // show up in Jobs(); for a stream opened with read false that is every message that arrived.
    while (reader_->Read(&rest)) {
    }
    status_ = reader_->Finish();
    return status_;
  }

 private:
  // Declared before reader_ so that it is destroyed after it: the reader works on this context for
  // as long as the call lives.
  grpc::ClientContext call_;
  std::unique_ptr<grpc::ClientReader<gw::ActivatedJob>> reader_;
  std::thread reading_;
  // Guards jobs_ alone, the one member that the reading thread and the test thread both touch
  // while the stream is open.
  std::mutex mu_;
  std::vector<gw::ActivatedJob> jobs_;
  bool ended_ = false;
  grpc::Status status_;
};

// As a set, so that tests can compare deliveries without regard to order. A key delivered twice
// counts once, so where duplicates matter the number of jobs has to be checked as well.
std::set<int64_t> KeysOf(const std::vector<gw::ActivatedJob>& jobs) {
  std::set<int64_t> keys;
  for (const auto& job : jobs) keys.insert(job.key());
  return keys;
}

class DevGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose, so that tests running side by side don't collide. A failed
    // assertion here keeps the test body from running without a stub.
    auto port = gateway_.Start(0);
    ASSERT_TRUE(port.ok()) << port.error().Text();
    stub_ = gw::Gateway::NewStub(grpc::CreateChannel(fmt::format("127.0.0.1:{}", *port),
                                                     grpc::InsecureChannelCredentials()));
  }

  // One ActivateJobs call; every job of every response, and the call's status.
  std::pair<std::vector<gw::ActivatedJob>, grpc::Status> Activate(const std::string& type,
                                                                  int64_t requestTimeoutMs,
                                                                  int64_t jobTimeoutMs = 60000,
                                                                  int32_t max = 10) {
    gw::ActivateJobsRequest request;
    request.set_type(type);
    request.set_worker("w1");
    request.set_timeout(jobTimeoutMs);
    request.set_maxjobstoactivate(max);
    request.set_requesttimeout(requestTimeoutMs);
    grpc::ClientContext call;
    // Bounds every poll at 10 seconds on the client's side. A poll asking for 60000 ms that the
    // gateway never answers thus ends with an error status instead of hanging the test.
    call.set_deadline(std::chrono::system_clock::now() + seconds(10));
    auto reader = stub_->ActivateJobs(&call, request);
    std::vector<gw::ActivatedJob> jobs;
    gw::ActivateJobsResponse response;
    while (reader->Read(&response)) {
      for (const auto& job : response.jobs()) jobs.push_back(job);
    }
    // Reading to the end comes first, since the status is known only once the responses are
    // exhausted. The jobs are returned even when the status is an error.
    return {jobs, reader->Finish()};
  }

  grpc::Status Complete(int64_t key, const std::string& variables) {
    gw::CompleteJobRequest request;
    request.set_jobkey(key);
    request.set_variables(variables);
    gw::CompleteJobResponse response;
    grpc::ClientContext call;
    return stub_->CompleteJob(&call, request, &response);
  }

  // The retries given here are what the job has left afterwards, not a number to subtract: failing
  // a job of 3 retries with 2 makes it come back with 2.
  grpc::Status Fail(int64_t key, int32_t retries, const std::string& message,
                    int64_t backoffMs = 0) {
    gw::FailJobRequest request;
    request.set_jobkey(key);
    request.set_retries(retries);
    request.set_errormessage(message);
    request.set_retrybackoff(backoffMs);
    gw::FailJobResponse response;
    grpc::ClientContext call;
    return stub_->FailJob(&call, request, &response);
  }

  // Declared before stub_, so the client side is gone by the time the gateway's destructor stops
  // the server.
  DevGateway gateway_;
  std::unique_ptr<gw::Gateway::Stub> stub_;
};

TEST_F(DevGatewayTest, LongPollAnswersWhenAJobArrivesAndEmptyWhenItsTimeOutEnds) {
  // No jobs: the poll ends empty with OK after its request time-out; -1 answers at once.
  for (int64_t requestTimeout : {200, -1}) {
    auto [jobs, status] = Activate("t", requestTimeout);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(jobs.empty());
  }
  // A poll that waits gets the job enqueued while it waits (well before the call's deadline).
  auto poll = std::async(std::launch::async, [&] { return Activate("t", 60000); });
  // Still waiting after 100 ms shows that the poll is blocked, so the job below reaches it while
  // it waits. Should this assertion fail, the future's destructor still waits for the poll to end.
  ASSERT_EQ(poll.wait_for(milliseconds(100)), std::future_status::timeout);
  const int64_t key = gateway_.EnqueueJob("t", R"({"config":"x"})", R"({"v":1})", 3, "p", "e");
  auto [jobs, status] = poll.get();
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].key(), key);
  EXPECT_EQ(jobs[0].type(), "t");
  EXPECT_EQ(jobs[0].customheaders(), R"({"config":"x"})");
  EXPECT_EQ(jobs[0].variables(), R"({"v":1})");
  EXPECT_EQ(jobs[0].bpmnprocessid(), "p");
  EXPECT_EQ(jobs[0].elementid(), "e");
  EXPECT_EQ(jobs[0].retries(), 3);
  EXPECT_EQ(jobs[0].worker(), "w1");
  EXPECT_GT(jobs[0].deadline(), 0);
  // The two polls that ended empty add nothing; only the one job handed out counts.
  EXPECT_EQ(gateway_.ActivatedCount(), 1);
}

// Five jobs polled three at a time give 3, then 2, then none, since activated jobs stay with their
// worker for 60 seconds. All six remain open: activation completes nothing, and the "other" job
// was never asked for.
TEST_F(DevGatewayTest, HandsOutAtMostMaxJobsOfTheRequestedTypeOnce) {
  for (int i = 0; i < 5; ++i) gateway_.EnqueueJob("t", "{}", "{}");
  gateway_.EnqueueJob("other", "{}", "{}");
  EXPECT_EQ(Activate("t", -1, 60000, 3).first.size(), 3u);
  EXPECT_EQ(Activate("t", -1, 60000, 3).first.size(), 2u);
  EXPECT_EQ(Activate("t", -1).first.size(), 0u);
  EXPECT_EQ(gateway_.OpenCount(), 6);
}

TEST_F(DevGatewayTest, RejectsInvalidActivations) {
  struct Case {
    std::string type, worker;
    int64_t timeout;
    int32_t max;
  };
  // Each case spoils exactly one field of an otherwise valid request: the type, the worker, the
  // job time-out, then the maximum.
  for (const Case& c : {Case{"", "w", 1000, 1}, Case{"t", "", 1000, 1}, Case{"t", "w", 0, 1},
                        Case{"t", "w", 1000, 0}}) {
    gw::ActivateJobsRequest request;
    request.set_type(c.type);
    request.set_worker(c.worker);
    request.set_timeout(c.timeout);
    request.set_maxjobstoactivate(c.max);
    grpc::ClientContext call;
    auto reader = stub_->ActivateJobs(&call, request);
    gw::ActivateJobsResponse response;
    // The refusal has to come as the call's status, without a response before it. An accepted
    // request would also read nothing here, after a long poll, so it is the status code below that
    // tells the two apart.
    EXPECT_FALSE(reader->Read(&response));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.type;
  }
}

TEST_F(DevGatewayTest, TimedOutJobIsDeliveredAgainAndStillCompletes) {
  const int64_t key = gateway_.EnqueueJob("t", "{}", "{}");
  ASSERT_EQ(Activate("t", -1, /*jobTimeoutMs=*/100).first.size(), 1u);
  // No job is free when this poll starts or shortly after; it has to wait until the 100 ms of the
  // first activation run out and then receive the same job.
  auto [again, status] = Activate("t", 5000);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].key(), key);
  EXPECT_TRUE(Complete(key, R"({"done":true})").ok());
  ASSERT_EQ(gateway_.Completed().size(), 1u);
  EXPECT_EQ(gateway_.Completed()[0].Variables, R"({"done":true})");
  // Both deliveries of the one job count as activations, while the single completion closes it.
  EXPECT_EQ(gateway_.ActivatedCount(), 2);
  EXPECT_EQ(gateway_.OpenCount(), 0);
}

TEST_F(DevGatewayTest, CompletionMergesItsVariablesIntoTheProcessInstance) {
  using nlohmann::json;
  const int64_t key = gateway_.EnqueueJob("t", "{}", R"({"a":1,"b":"x","c":[1]})");
  // The short job time-out is what brings the job back for the second activation below, without a
  // failure or a completion in between.
  auto [jobs, status] = Activate("t", -1, /*jobTimeoutMs=*/100);
  ASSERT_EQ(jobs.size(), 1u);
  const int64_t instance = jobs[0].processinstancekey();
  EXPECT_EQ(instance, ProcessInstanceOf(key));

  // Another writer changes the process after the activation; a re-delivery sees its value.
  ASSERT_FALSE(gateway_.SetVariables(instance, R"({"b":"y"})"));
  EXPECT_TRUE(gateway_.SetVariables(instance, "[1]"));
  // Only one job exists, hence only one process instance, and a key 8 further on belongs to none.
  // Even an empty object is refused for it.
  EXPECT_TRUE(gateway_.SetVariables(instance + 8, "{}"));
  std::tie(jobs, status) = Activate("t", 5000);
  ASSERT_EQ(jobs.size(), 1u);
  // Compared as parsed JSON, because the order of members and the spacing of merged variables are
  // not part of what is promised.
  EXPECT_EQ(json::parse(jobs[0].variables()), json::parse(R"({"a":1,"b":"y","c":[1]})"));

  // Completing replaces or adds the members it names and keeps every other one.
  EXPECT_TRUE(Complete(key, R"({"c":{"d":null},"e":true})").ok());
  EXPECT_EQ(json::parse(gateway_.Variables(instance)),
            json::parse(R"({"a":1,"b":"y","c":{"d":null},"e":true})"));
  // The record of the completion holds only what the worker sent, not the merged result.
  EXPECT_EQ(gateway_.Completed()[0].Variables, R"({"c":{"d":null},"e":true})");
}

TEST_F(DevGatewayTest, CompletionWithoutVariablesLeavesTheProcessAsItIs) {
  for (const std::string none : {"", "{}"}) {
    // The odd spacing and the trailing zero are deliberate: parsing and writing the text again
    // would yield {"a":1.5}, so the exact comparison below shows that the stored text wasn't
    // rewritten.
    const int64_t key = gateway_.EnqueueJob("t", "{}", R"({"a": 1.50})");
    ASSERT_EQ(Activate("t", -1).first.size(), 1u);
    EXPECT_TRUE(Complete(key, none).ok()) << none;
    EXPECT_EQ(gateway_.Variables(ProcessInstanceOf(key)), R"({"a": 1.50})") << none;
  }
}

TEST_F(DevGatewayTest, FailWithRetriesComesBackAfterTheBackOffAndWithoutRaisesAnIncident) {
  const int64_t key = gateway_.EnqueueJob("t", "{}", "{}", 3);
  ASSERT_EQ(Activate("t", -1).first.size(), 1u);
  ASSERT_TRUE(Fail(key, 2, "first", /*backoffMs=*/300).ok());
  // Has to run within the 300 ms of back-off; the next poll then waits for the rest of that time.
  EXPECT_TRUE(Activate("t", -1).first.empty());  // still backing off
  auto [again, status] = Activate("t", 5000);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].retries(), 2);

  ASSERT_TRUE(Fail(key, 0, "last").ok());
  // Waiting 200 ms rather than asking once gives a job that wrongly became activatable a chance to
  // show up.
  EXPECT_TRUE(Activate("t", 200).first.empty());
  ASSERT_EQ(gateway_.Incidents().size(), 1u);
  EXPECT_EQ(gateway_.Incidents()[0].JobKey, key);
  EXPECT_EQ(gateway_.Incidents()[0].ErrorMessage, "last");
  // A job in an incident is still known, so commands for it fail on its state and not with
  // NOT_FOUND as for an unknown key.
  EXPECT_EQ(Complete(key, "{}").error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(Fail(key, 1, "again").error_code(), grpc::StatusCode::FAILED_PRECONDITION);

  // The two accepted failures are recorded, the refused one isn't. The failure that raised the
  // incident appears both here and among the incidents.
  ASSERT_EQ(gateway_.Failed().size(), 2u);
  EXPECT_EQ(gateway_.Failed()[0].Retries, 2);
  EXPECT_EQ(gateway_.Failed()[0].ErrorMessage, "first");
  EXPECT_EQ(gateway_.Failed()[0].RetryBackOff, 300);
}

TEST_F(DevGatewayTest, RejectsCommandsForUnknownJobsAndVariablesThatAreNoObject) {
  EXPECT_EQ(Complete(99, "{}").error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(Fail(99, 1, "x").error_code(), grpc::StatusCode::NOT_FOUND);
  const int64_t key = gateway_.EnqueueJob("t", "{}", "{}");
  // An array, a number, malformed JSON and a string: none is an object. Each refusal must leave
  // the job as it was, since the same key is completed below.
  for (const char* bad : {"[1]", "3", "{", "\"s\""}) {
    EXPECT_EQ(Complete(key, bad).error_code(), grpc::StatusCode::INVALID_ARGUMENT) << bad;
  }
  // The job was never activated, yet completing it is accepted: the gateway doesn't ask for an
  // activation first.
  EXPECT_TRUE(Complete(key, "").ok());
  EXPECT_EQ(Complete(key, "{}").error_code(), grpc::StatusCode::NOT_FOUND);  // gone once done
}

TEST_F(DevGatewayTest, TopologyNamesItselfAndOtherCallsAreUnimplemented) {
  gw::TopologyResponse topology;
  {
    // A ClientContext serves a single call, so this one gets a scope of its own and the next call
    // a fresh context.
    grpc::ClientContext call;
    ASSERT_TRUE(stub_->Topology(&call, gw::TopologyRequest(), &topology).ok());
  }
  ASSERT_EQ(topology.brokers_size(), 1);
  // The port was picked by the system at start, so this also shows that the service learned the
  // real one and doesn't report the 0 that was asked for.
  EXPECT_EQ(topology.brokers(0).port(), gateway_.port());
  gw::CreateProcessInstanceResponse created;
  grpc::ClientContext call;
  EXPECT_EQ(stub_->CreateProcessInstance(&call, gw::CreateProcessInstanceRequest(), &created)
                .error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(DevGatewayTest, StreamsTakeNewJobsOfTheirTypeInTurnAndLeaveTheRestForPolling) {
  // Enqueued before any stream opens, so these two must never be pushed; polling picks them up
  // further down.
  const std::set<int64_t> waiting = {gateway_.EnqueueJob("t", "{}", "{}"),
                                     gateway_.EnqueueJob("t", "{}", "{}")};
  RawStream first(*stub_, "t", /*timeoutMs=*/1000, true);
  RawStream second(*stub_, "t", 1000, true);
  RawStream other(*stub_, "other", 1000, true);
  // Opening a stream returns before the gateway has registered it. A job enqueued too early would
  // find no stream, or only one of the two, and the even split below would fail.
  ASSERT_TRUE(WaitUntil([&] { return gateway_.OpenStreams() == 3; }, seconds(10)));
  std::set<int64_t> made;
  for (int i = 0; i < 4; ++i) made.insert(gateway_.EnqueueJob("t", R"({"h":1})", R"({"v":1})"));
  ASSERT_TRUE(WaitUntil([&] { return first.Jobs().size() + second.Jobs().size() == made.size(); },
                        seconds(10)));
  // Four jobs taken in turn by two streams make two each; the stream for "other" takes no turn.
  EXPECT_EQ(first.Jobs().size(), 2u);
  EXPECT_EQ(second.Jobs().size(), 2u);
  std::set<int64_t> pushed = KeysOf(first.Jobs());
  pushed.merge(KeysOf(second.Jobs()));
  // The sizes add up to four and the union holds all four keys, so no job went to both streams.
  EXPECT_EQ(pushed, made);
  const gw::ActivatedJob job = first.Jobs()[0];
  EXPECT_EQ(job.type(), "t");
  EXPECT_EQ(job.worker(), "w1");
  EXPECT_EQ(job.customheaders(), R"({"h":1})");
  EXPECT_EQ(job.variables(), R"({"v":1})");
  EXPECT_GT(job.deadline(), 0);
  EXPECT_EQ(gateway_.PushedCount(), 4);
  EXPECT_EQ(gateway_.InHandCount(), 4);
  EXPECT_EQ(gateway_.LastStream().TenantIds, std::vector<std::string>{"<default>"});

  // The jobs that were waiting are for polling; the pushed ones come back after their time-out.
  EXPECT_EQ(KeysOf(Activate("t", -1).first), waiting);
  std::set<int64_t> again;
  // The pushed jobs needn't time out at the same moment, so one poll may return only some of them;
  // the loop collects until all four are back. They come by polling although both streams are
  // still open.
  for (int poll = 0; poll < 10 && again.size() < made.size(); ++poll) {
    again.merge(KeysOf(Activate("t", 5000).first));
  }
  EXPECT_EQ(again, made);
  EXPECT_TRUE(other.Jobs().empty());
  // 4 pushed, 2 polled from those waiting and 4 polled again after their time-out make 10.
  EXPECT_EQ(gateway_.ActivatedCount(), 10);
}

// A stream that is not read takes the gateway's send-buffer worth of jobs and hands out none; when
// it breaks, they are activatable again.
TEST_F(DevGatewayTest, AStreamNotReadHoldsItsPushesBackAndGivesThemUpWhenItBreaks) {
  grpc::ChannelArguments args;
  // A tiny receive window makes the very first job too large to be taken in unread. Switching the
  // bandwidth probe off keeps gRPC from enlarging that window by itself.
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 8);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  auto stub = gw::Gateway::NewStub(grpc::CreateCustomChannel(
      fmt::format("127.0.0.1:{}", gateway_.port()), grpc::InsecureChannelCredentials(), args));
  RawStream stream(*stub, "t", 60000, /*read=*/false);
  ASSERT_TRUE(WaitUntil([&] { return gateway_.OpenStreams() == 1; }, seconds(10)));
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i) gateway_.EnqueueJob("t", "{}", "{}");

  // kStreamBacklog jobs held by the stream (the first in a write that waits for the worker), the
  // rest for polling.
  const size_t held = kStreamBacklog;
  // With 40 jobs and a backlog of 32, 8 are left for polling. The maximum of 100 is above either
  // number, so it never limits the result.
  EXPECT_EQ(Activate("t", -1, 60000, 100).first.size(), kJobs - held);
  EXPECT_EQ(gateway_.PushedCount(), 0);
  // Only the 8 polled jobs are in a worker's hands: the 32 held by the stream count as neither
  // pushed nor handed out while no write has finished.
  EXPECT_EQ(gateway_.InHandCount(), kJobs - static_cast<int64_t>(held));

  gateway_.BreakStreams();
  // End must not cancel here, since the point is that the gateway ends the call. The code isn't
  // checked because it depends on whether a write was waiting.
  EXPECT_FALSE(stream.End(false).ok());
  EXPECT_EQ(gateway_.OpenStreams(), 0);
  EXPECT_EQ(Activate("t", -1, 60000, 100).first.size(), held);
  EXPECT_EQ(gateway_.OpenCount(), kJobs);
}

TEST_F(DevGatewayTest, StopEndsWaitingPollsAndFreesThePort) {
  auto poll = std::async(std::launch::async, [&] { return Activate("t", 60000); });
  ASSERT_EQ(poll.wait_for(milliseconds(100)), std::future_status::timeout);
  // Read before Stop, after which port() answers 0.
  const int port = gateway_.port();
  gateway_.Stop();
  // Five seconds is less than the call's own 10-second deadline, so a poll that is ready by then
  // was ended by Stop and not by the client.
  EXPECT_EQ(poll.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_TRUE(poll.get().first.empty());
  // The same port again, while another gateway holding it makes a second start fail.
  ASSERT_TRUE(gateway_.Start(port).ok());
  DevGateway second;
  EXPECT_FALSE(second.Start(port).ok());
}

// The executable and its control interface.
TEST(DevGatewayProcess, EnqueuesOverHttpAndReportsWhatWorkersDid) {
  // Unlike the in-process tests, the ports are chosen beforehand, because they are passed on the
  // command line.
  const int grpcPort = ostrel::testing::FreePort();
  const int controlPort = ostrel::testing::FreePort();
  ostrel::testing::ChildProcess process;
  ASSERT_TRUE(process.Start({DEVGATEWAY_BIN, "--port", std::to_string(grpcPort), "--control-port",
                             std::to_string(controlPort)}));
  // Both listeners are awaited, as one being up says nothing about the other.
  ASSERT_TRUE(ostrel::testing::WaitForPort(controlPort, seconds(10)));
  ASSERT_TRUE(ostrel::testing::WaitForPort(grpcPort, seconds(10)));

  httplib::Client control("127.0.0.1", controlPort);
  // The first job gives its variables as a JSON object, the second as a string holding JSON text;
  // both must reach the worker as the same kind of object text. The second also leaves out
  // customHeaders and retries.
  auto posted = control.Post(
      "/jobs",
      R"([{"type":"t","customHeaders":{"config":"{}"},"variables":{"#project":"p1"},"retries":2},
          {"type":"t","variables":"{\"n\":2}"}])",
      "application/json");
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 200) << posted->body;
  const auto keys = nlohmann::json::parse(posted->body).at("keys");
  ASSERT_EQ(keys.size(), 2u);
  // A job without a type is refused as a bad request.
  auto rejected = control.Post("/jobs", R"({"variables":{}})", "application/json");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->status, 400);

  auto stub = gw::Gateway::NewStub(grpc::CreateChannel(fmt::format("127.0.0.1:{}", grpcPort),
                                                       grpc::InsecureChannelCredentials()));
  gw::ActivateJobsRequest request;
  request.set_type("t");
  request.set_worker("w");
  request.set_timeout(60000);
  request.set_maxjobstoactivate(5);
  // The jobs are already there, so the poll needn't wait for any.
  request.set_requesttimeout(-1);
  grpc::ClientContext call;
  auto reader = stub->ActivateJobs(&call, request);
  std::vector<gw::ActivatedJob> jobs;
  gw::ActivateJobsResponse response;
  while (reader->Read(&response)) {
    for (const auto& job : response.jobs()) jobs.push_back(job);
  }
  ASSERT_TRUE(reader->Finish().ok());
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].customheaders(), R"({"config":"{}"})");
  EXPECT_EQ(jobs[0].variables(), R"({"#project":"p1"})");
  EXPECT_EQ(jobs[1].variables(), R"({"n":2})");

  {
    gw::CompleteJobRequest complete;
    complete.set_jobkey(jobs[0].key());
    complete.set_variables(R"({"ok":true})");
    gw::CompleteJobResponse done;
    grpc::ClientContext c;
    ASSERT_TRUE(stub->CompleteJob(&c, complete, &done).ok());
  }
  {
    gw::FailJobRequest fail;
    fail.set_jobkey(jobs[1].key());
    fail.set_retries(0);
    fail.set_errormessage("broken");
    gw::FailJobResponse done;
    grpc::ClientContext c;
    ASSERT_TRUE(stub->FailJob(&c, fail, &done).ok());
  }

  const auto completed = nlohmann::json::parse(control.Get("/completed")->body);
  ASSERT_EQ(completed.size(), 1u);
  // The keys were returned in the order of the posted jobs, and the poll handed the jobs out in
  // that order too.
  EXPECT_EQ(completed[0].at("key"), keys[0]);
  EXPECT_EQ(completed[0].at("variables"), R"({"ok":true})");
  const auto failed = nlohmann::json::parse(control.Get("/failed")->body);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("key"), keys[1]);
  EXPECT_EQ(failed[0].at("retries"), 0);
  EXPECT_EQ(failed[0].at("errorMessage"), "broken");
  // Failing with no retries left raised the one incident.
  EXPECT_EQ(nlohmann::json::parse(control.Get("/incidents")->body).size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(control.Get("/stats")->body).at("activated"), 2);

  // The value is a wait status: the process must have exited by itself with code 0, and an end by
  // a signal fails the check.
  const int status = process.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace ostrel::devgateway
