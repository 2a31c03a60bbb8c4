// The client against the development gateway in Basic mode (a Camunda 8.8 self-managed cluster's
// default): the right password carries polls, streams and commands; a wrong one is named once,
// polls back off, and the readiness probe says why. Also the warnings of the start.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "service/config/config.h"
#include "service/init/zeebe/zeebe.h"
#include "service/metrics/health.h"
#include "test/support/captured_log.h"
#include "test/support/process.h"
#include "tools/devgateway/devgateway.h"

namespace ostrel::init::zeebe {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kType = "mqtt";
constexpr const char* kUser = "demo";
// The tests search the captured log for this text, so it has to stay distinctive: a common word
// could turn up in a log line by chance and fail them.
constexpr const char* kPassword = "pw-Basic-7731";

// Counts occurrences that do not overlap, as the search goes on after the end of each match: "aa"
// is found twice in "aaaa". The part must not be empty, or the position would never move on.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// GoogleTest builds a new fixture object for each test, so the gateway's queue and its counts of
// completions, pushes and refusals start afresh.
class BasicGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so runs side by side do not collide. Options reads
    // port_ and is therefore usable only after this.
    auto port = gateway_.Start(0);
    ASSERT_TRUE(port.ok()) << port.error().Text();
    port_ = *port;
  }

  // The password is a parameter so that a test can differ from what the gateway expects; the user
  // stays the same. The short poll interval keeps the tests quick and makes a back-off easy to
  // tell from normal polling.
  ClientOptions Options(const std::string& password) const {
    ClientOptions o;
    o.GatewayAddress = fmt::format("127.0.0.1:{}", port_);
    o.UsePlaintextConnection = true;
    o.Basic = {.Username = kUser, .Password = password};
    o.Worker.PollInterval = milliseconds(5);
    o.Worker.RequestTimeout = seconds(2);
    return o;
  }

  // As a member of the fixture the gateway outlives the clients and workers, which are locals of
  // the test body.
  devgateway::DevGateway gateway_{{.Basic = {.Username = kUser, .Password = kPassword}}};
  int port_ = 0;
};

TEST_F(BasicGatewayTest, TheRightPasswordCarriesPollsStreamsAndCommands) {
  ClientOptions options = Options(kPassword);
  options.Worker.StreamEnabled = true;
  auto client = NewClient(options);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  std::set<int64_t> polled;
  // These jobs are queued before a worker exists, so they wait for a poll. The pushed count of 3
  // checked further down confirms that they did not come through the stream.
  for (int i = 0; i < 3; ++i) polled.insert(gateway_.EnqueueJob(kType, "{}", "{}"));
  auto worker = (*client)->NewJobWorker(kType, [](JobClient& jobs, const ActivatedJob& job) {
    EXPECT_FALSE(jobs.CompleteJob(Context::Background(), job.Key, "{}"));
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return gateway_.Completed().size() == 3; }, seconds(10)));
  // The stream has to be open before the next jobs are queued. Otherwise a poll could fetch some
  // of them and the pushed count would fall short of 3.
  ASSERT_TRUE(testing::WaitUntil([&] { return gateway_.OpenStreams() == 1; }, seconds(10)));
  for (int i = 0; i < 3; ++i) gateway_.EnqueueJob(kType, "{}", "{}");
  ASSERT_TRUE(testing::WaitUntil([&] { return gateway_.Completed().size() == 6; }, seconds(10)));
  worker->Close();
  worker->AwaitClose();
  EXPECT_EQ(gateway_.PushedCount(), 3);  // the last three came through the stream
  // Queued after the worker has closed, so no handler competes for the job and FailJob is tried as
  // a command sent straight from the client.
  const int64_t failed = gateway_.EnqueueJob(kType, "{}", "{}");
  EXPECT_FALSE((*client)->FailJob(Context::Background(), failed, 2, "retry"));
  // One check for the whole test: no poll, stream or command was refused for its credentials.
  EXPECT_EQ(gateway_.Unauthenticated(), 0);
}

TEST_F(BasicGatewayTest, AWrongPasswordIsNamedOnceBacksOffAndTheProbeSaysWhy) {
  // The capture starts before the client is made, so the log read at the end covers the worker's
  // whole life.
  testing::CaptureLog log;
  ClientOptions options = Options("wrong-password");
  // Without jitter the waits are exact, which the lower bound on the elapsed time relies on. The
  // maximum of 5 s is far above the longest wait reached here, 320 ms.
  options.Worker.PollBackoff = {
      .Min = milliseconds(20), .Max = seconds(5), .Factor = 2, .Jitter = 0};
  auto client = NewClient(options);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  // A job has to be waiting, or the handler's silence would prove nothing.
  gateway_.EnqueueJob(kType, "{}", "{}");
  // Taken before the worker starts, so that all the waits between the refusals fall inside the
  // measured time.
  const auto start = std::chrono::steady_clock::now();
  auto worker = (*client)->NewJobWorker(kType, [](JobClient&, const ActivatedJob&) {
    ADD_FAILURE() << "no job is handed out without the right password";
  });
  // Six refused polls: five waits of 20, 40, 80, 160 and 320 ms in between, where the poll
  // interval alone would have asked every 5 ms.
  ASSERT_TRUE(testing::WaitUntil([&] { return gateway_.Unauthenticated() >= 6; }, seconds(10)));
  // Taken before the worker is closed, so that the time of the shutdown cannot help to reach the
  // bound.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Readiness is read while the worker is still running and being refused, not after its close.
  EXPECT_EQ(metrics::DefaultHealth().Ready().reason, "credentials refused (UNAUTHENTICATED)");
  worker->Close();
  worker->AwaitClose();
  // The five waits add up to 620 ms, so the bound leaves 20 ms of slack. Polling at the plain
  // interval would have spent about 25 ms on them.
  EXPECT_GE(elapsed, milliseconds(600));
  EXPECT_EQ(gateway_.Completed().size(), 0u);

  const std::string text = log.Text();
  // There were at least six refusals by now, yet the log may name the failure once only.
  EXPECT_EQ(Count(text, "code = Unauthenticated"), 1u) << text;
  EXPECT_THAT(text, HasSubstr("job worker default of mqtt: activate jobs: rpc error: code = "
                              "Unauthenticated desc = Expected valid Basic credentials"));
  EXPECT_THAT(text, Not(HasSubstr("wrong-password")));
}

// The start's warnings: Basic credentials in the clear to another host, and job streaming with a
// gateway older than 8.4, each logged once by the service's maker.
TEST(StartWarnings, PlaintextBasicToAnotherHostAndStreamingBefore84) {
  const std::string plaintextWarning = "Zeebe: Basic credentials go to";
  const std::string versionWarning = "Zeebe.StreamEnabled: the gateway reports version";
  // The version rows show that the parts compare as numbers: 8.10.2 is newer than 8.4 although it
  // sorts before it as text. A version that is no number, such as "dev", gives no warning, and
  // neither does an old gateway when streaming is off.
  const struct {
    const char* name;
    std::string address;  // empty: the development gateway
    bool basic, streaming;
    std::string version;
    std::string warning;  // empty: none
  } cases[] = {
      {"Basic in the clear to another host", "192.0.2.1:26500", true, false, "", plaintextWarning},
      {"Basic in the clear on loopback", "", true, false, "", ""},
      {"no Basic in the clear to another host", "192.0.2.1:26500", false, false, "", ""},
      {"streaming with 8.3", "", false, true, "8.3.7", versionWarning + " 8.3.7"},
      {"streaming with 7.x", "", false, true, "1.3.14", versionWarning + " 1.3.14"},
      {"streaming with 8.4", "", false, true, "8.4.0", ""},
      {"streaming with 8.10", "", false, true, "8.10.2", ""},
      {"streaming with a build of no version", "", false, true, "dev", ""},
      {"polling with 8.3", "", false, false, "8.3.7", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The gateway is set up per row because its version and its Basic user depend on the row.
    devgateway::DevGateway gateway(
        {.Basic = {.Username = c.basic ? kUser : "", .Password = kPassword}, .Version = c.version});
    auto port = gateway.Start(0);
    ASSERT_TRUE(port.ok()) << port.error().Text();
    config::Zeebe cfg;
    // The other host's address comes from a range reserved for documentation, so no gateway
    // answers there. The maker must succeed without reaching one.
    cfg.GatewayAddress = c.address.empty() ? fmt::format("127.0.0.1:{}", *port) : c.address;
    cfg.UsePlaintextConnection = true;
    if (c.basic) {
      cfg.BasicAuthUsername = kUser;
      cfg.BasicAuthPassword = kPassword;
    }
    cfg.StreamEnabled = c.streaming;
    // Opened after the gateway has started, so that the count below covers what the maker and the
    // close of the client log.
    testing::CaptureLog log;
    auto client = NewZeebe(cfg);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    CloseClient(**client);
    const std::string text = log.Text();
    // The count is exact, so a warning of another kind fails the row too, even when the expected
    // one is there.
    EXPECT_EQ(Count(text, "level=warning"), c.warning.empty() ? 0u : 1u) << text;
    if (!c.warning.empty()) {
      EXPECT_THAT(text, HasSubstr(c.warning));
    }
    EXPECT_THAT(text, Not(HasSubstr(kPassword)));
  }
}

}  // namespace
}  // namespace ostrel::init::zeebe
