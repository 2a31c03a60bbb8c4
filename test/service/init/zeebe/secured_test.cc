// The client against the development gateway in OAuth and TLS mode, with a CA made for the run:
// tokens fetched once and renewed ahead of expiry, a revoked token renewed and the call retried
// once, a refused client backing off, mutual TLS, and unreadable TLS files.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "service/init/zeebe/oauth.h"
#include "service/init/zeebe/zeebe.h"
#include "test/support/process.h"
#include "test/support/test_ca.h"
#include "tools/devgateway/devgateway.h"

namespace ostrel::init::zeebe {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kType = "mqtt";
constexpr const char* kClientId = "ostrel-worker";
constexpr const char* kSecret = "s3cret-Value-42";
constexpr const char* kAudience = "zeebe.test";

// The CA is made once and shared by all tests of the suite, while each test starts a gateway of
// its own with the lifetime and TLS mode it needs.
class SecuredGatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testing::TestCa;
    // The outcome is kept and not asserted here; StartGateway checks it, so a test that cannot get
    // its certificates fails with a plain reason.
    ca_ok_ = ca_->Make();
  }
  static void TearDownTestSuite() { delete ca_; }

  // Starts the gateway: OAuth with a token lifetime, TLS, and mutual TLS when asked.
  void StartGateway(bool mutual = false, seconds lifetime = seconds(300)) {
    ASSERT_TRUE(ca_ok_) << "openssl could not make the test CA";
    devgateway::Options options;
    options.OAuth = {.ClientId = kClientId,
                     .ClientSecret = kSecret,
                     .Audience = kAudience,
                     .TokenLifetime = lifetime};
    // The gateway takes the PEM text itself, while the client options further down take paths. The
    // client CA is filled in for mutual TLS alone.
    options.Tls = {.CertificateChain = testing::ReadFile(ca_->server_cert()),
                   .PrivateKey = testing::ReadFile(ca_->server_key()),
                   .ClientCa = mutual ? testing::ReadFile(ca_->ca()) : ""};
    // Built here and not as a plain member, because the options are known only when the test asks
    // for them.
    gateway_ = std::make_unique<devgateway::DevGateway>(options);
    auto port = gateway_->Start(0);
    ASSERT_TRUE(port.ok()) << port.error().Text();
    port_ = *port;
  }

  // Call this after StartGateway: the port and the token URL come from the running gateway. The
  // secret is a parameter so that a test can be refused by the authorization server.
  ClientOptions Options(const std::string& secret = kSecret) const {
    ClientOptions o;
    o.GatewayAddress = fmt::format("127.0.0.1:{}", port_);
    // The client has to trust the run's own CA, which no system store knows. Plaintext is not
    // switched on, so calls go over TLS.
    o.CaCertificatePath = ca_->ca();
    o.OAuth = {.Url = gateway_->TokenUrl(),
               .ClientId = kClientId,
               .ClientSecret = secret,
               .Audience = kAudience};
    return o;
  }

  // Returns null after a recorded failure, so callers assert the pointer before they use it.
  std::shared_ptr<Client> Connect(const ClientOptions& options) {
    auto client = NewClient(options);
    EXPECT_TRUE(client.ok()) << client.error().Text();
    return client.ok() ? *client : nullptr;
  }

  static testing::TestCa* ca_;
  static bool ca_ok_;
  std::unique_ptr<devgateway::DevGateway> gateway_;
  int port_ = 0;
};

testing::TestCa* SecuredGatewayTest::ca_ = nullptr;
bool SecuredGatewayTest::ca_ok_ = false;

TEST_F(SecuredGatewayTest, OneTokenServesManyCallsAndARevokedOneIsRenewedAndRetriedOnce) {
  StartGateway();
  auto client = Connect(Options());
  ASSERT_TRUE(client);
  const Context ctx = Context::Background();
  // Five commands in a row must share the token fetched for the first, which the request count of
  // 1 confirms.
  for (int i = 0; i < 5; ++i) {
    const int64_t key = gateway_->EnqueueJob(kType, "{}", "{}");
    EXPECT_FALSE(client->CompleteJob(ctx, key, "{}"));
  }
  EXPECT_EQ(gateway_->TokenRequests(), 1);
  EXPECT_EQ(gateway_->Unauthenticated(), 0);

  // The client still holds the old token and does not know that it is void. Its next command is
  // refused once, fetches a second token and goes out again, which gives 2 token requests and 1
  // refusal.
  gateway_->RevokeTokens();
  const int64_t key = gateway_->EnqueueJob(kType, "{}", "{}");
  Error err = client->FailJob(ctx, key, 2, "retry me");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(gateway_->TokenRequests(), 2);
  EXPECT_EQ(gateway_->Unauthenticated(), 1);
  // The command sent twice must take effect once, with the job's own key.
  ASSERT_EQ(gateway_->Failed().size(), 1u);
  EXPECT_EQ(gateway_->Failed()[0].Key, key);
}

TEST_F(SecuredGatewayTest, AWorkerPollsAndCompletesThroughOAuthAndTls) {
  StartGateway();
  auto client = Connect(Options());
  ASSERT_TRUE(client);
  for (int i = 0; i < 20; ++i) gateway_->EnqueueJob(kType, "{}", "{}");
  auto worker = client->NewJobWorker(kType, [](JobClient& jobs, const ActivatedJob& job) {
    EXPECT_FALSE(jobs.CompleteJob(Context::Background(), job.Key, "{}"));
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return gateway_->Completed().size() == 20; }, seconds(10)));
  worker->Close();
  worker->AwaitClose();
  // Twenty completions and the polls around them share one token.
  EXPECT_EQ(gateway_->TokenRequests(), 1);
  EXPECT_EQ(gateway_->Unauthenticated(), 0);
}

// A completion sent without waiting whose token the gateway refuses is sent once more with a
// new one.
TEST_F(SecuredGatewayTest, ACompletionRefusedForItsTokenIsSentAgainWithANewOne) {
  StartGateway();
  auto client = Connect(Options());
  ASSERT_TRUE(client);
  const int64_t key = gateway_->EnqueueJob(kType, "{}", "{}");
  // The handler and the completion's callback hold this by reference, so it must outlive the
  // worker; declared first, it is destroyed last. It can be set once only, which fits the single
  // job queued.
  std::promise<Error> answered;
  auto worker = client->NewJobWorker(kType, [&](JobClient& jobs, const ActivatedJob& job) {
    // Revoking inside the handler means that the job was fetched with a valid token and its
    // completion is sent with a void one.
    gateway_->RevokeTokens();
    jobs.CompleteJobThen(Context::Background(), job.Key, "{}",
                         [&](Error err) { answered.set_value(std::move(err)); });
  });
  auto outcome = answered.get_future();
  // The wait has a limit, so a lost answer fails the test and does not hang it.
  ASSERT_EQ(outcome.wait_for(seconds(10)), std::future_status::ready);
  const Error err = outcome.get();
  EXPECT_FALSE(err) << err.Text();
  worker->Close();
  worker->AwaitClose();
  ASSERT_EQ(gateway_->Completed().size(), 1u);
  EXPECT_EQ(gateway_->Completed()[0].Key, key);
  // One token for the first poll and one after the revocation: the refused completion and a
  // refused poll share the renewal.
  EXPECT_EQ(gateway_->TokenRequests(), 2);
  // The poll that follows the revocation is refused too.
  EXPECT_GE(gateway_->Unauthenticated(), 1);
}

TEST_F(SecuredGatewayTest, AJobStreamCarriesTheTokenAndOpensAgainWithANewOne) {
  StartGateway();
  ClientOptions options = Options();
  options.Worker.StreamEnabled = true;
  options.Worker.PollInterval = std::chrono::milliseconds(20);
  auto client = Connect(options);
  ASSERT_TRUE(client);
  auto worker = client->NewJobWorker(kType, [](JobClient& jobs, const ActivatedJob& job) {
    EXPECT_FALSE(jobs.CompleteJob(Context::Background(), job.Key, "{}"));
  });
  // Counts the jobs over both rounds, because the gateway's completed and pushed counts are totals
  // too: 5 after the first round, 10 after the second.
  size_t made = 0;
  const auto streamed = [&] {
    // Jobs are queued only once the stream is open. Queued earlier, some could be fetched by a
    // poll and the pushed count would stay below the number made.
    if (!testing::WaitUntil([&] { return gateway_->OpenStreams() == 1; }, seconds(10))) {
      return false;
    }
    for (int i = 0; i < 5; ++i, ++made) gateway_->EnqueueJob(kType, "{}", "{}");
    return testing::WaitUntil([&] { return gateway_->Completed().size() == made; }, seconds(10)) &&
           gateway_->PushedCount() == static_cast<int64_t>(made);
  };
  ASSERT_TRUE(streamed());
  EXPECT_EQ(gateway_->TokenRequests(), 1);
  EXPECT_EQ(gateway_->Unauthenticated(), 0);

  // Reopened after a gateway restart, with the token no longer valid.
  gateway_->RevokeTokens();
  // The tokens are revoked before the streams break, so the reopening meets a token that is no
  // longer valid. The other way round, a stream could reopen with the old one.
  gateway_->BreakStreams();
  ASSERT_TRUE(streamed());
  worker->Close();
  worker->AwaitClose();
  // Lower bounds, since polls run beside the stream and may be refused as well.
  EXPECT_GE(gateway_->TokenRequests(), 2);
  EXPECT_GE(gateway_->Unauthenticated(), 1);
}

TEST_F(SecuredGatewayTest, ATokenIsRenewedAheadOfItsExpiryByOneRequest) {
  StartGateway(false, seconds(100));
  // The token source reads this clock, so the test passes 81 seconds of a token's life without
  // waiting for them.
  util::clock::ManualClock clock(std::chrono::system_clock::now());
  OAuthOptions options = Options().OAuth;
  TokenSource tokens(options, clock);
  auto first = tokens.Token();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // With a lifetime of 100 s this leaves 21 s, and the token held is still handed out without a
  // request.
  clock.Advance(seconds(79));
  auto same = tokens.Token();
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, *first);
  EXPECT_EQ(gateway_->TokenRequests(), 1);

  // 19 s before expiry: due for renewal. Callers at once share one request.
  clock.Advance(seconds(2));
  // Sized before the threads start, so the strings do not move, and each thread writes to its own
  // without a lock.
  std::vector<std::string> seen(8);
  std::vector<std::thread> callers;
  for (auto& s : seen) {
    callers.emplace_back([&] {
      auto token = tokens.Token();
      // A failed call leaves its string empty, which the check after the join reports.
      if (token.ok()) s = *token;
    });
  }
  for (auto& t : callers) t.join();
  // The first token and one renewal for all eight callers, not one for each.
  EXPECT_EQ(gateway_->TokenRequests(), 2);
  for (const auto& s : seen) {
    EXPECT_FALSE(s.empty());
    EXPECT_NE(s, *first);
    EXPECT_EQ(s, seen[0]);
  }
}

TEST_F(SecuredGatewayTest, ATokenUrlWithAPasswordIsMaskedInTheRefusal) {
  StartGateway();
  // The wrong secret provokes the refusal; the test is about how its text shows the URL.
  ClientOptions options = Options("wrong-secret-77");
  const std::string url = options.OAuth.Url;
  // The offset of 3 steps over "://", so the user and password are inserted right before the host.
  // The expected text is put together at the same place, with the password masked.
  const size_t host = url.find("://") + 3;
  options.OAuth.Url = url.substr(0, host) + "user:url-pw-55@" + url.substr(host);
  TokenSource tokens(options.OAuth);
  auto refused = tokens.Token();
  ASSERT_FALSE(refused.ok());
  const std::string text = refused.error().Detailed();
  EXPECT_THAT(text, HasSubstr("the authorization server " + url.substr(0, host) + "user:xxxxx@" +
                              url.substr(host) + " refused"));
  EXPECT_THAT(text, Not(HasSubstr("url-pw-55")));
}

TEST_F(SecuredGatewayTest, ARefusedClientGetsTheServersAnswerAndBacksOff) {
  StartGateway();
  // This clock moves only when the test advances it, so the back-off cannot run out during the
  // repeated calls below, however slow the machine.
  util::clock::ManualClock clock(std::chrono::system_clock::now());
  TokenSource tokens(Options("wrong-secret-77").OAuth, clock);
  auto refused = tokens.Token();
  ASSERT_FALSE(refused.ok());
  const std::string text = refused.error().Detailed();
  EXPECT_THAT(text, HasSubstr("the authorization server " + gateway_->TokenUrl() + " refused"));
  // The server's status and error code must reach the text, so an operator can see why the client
  // was refused, while the secret sent must stay out of it.
  EXPECT_THAT(text, HasSubstr("401"));
  EXPECT_THAT(text, HasSubstr("invalid_client"));
  EXPECT_THAT(text, Not(HasSubstr("wrong-secret-77")));

  // Within the back-off the last answer stands and nothing is sent.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(tokens.Token().ok());
  // After 51 calls the server has still seen just the first request.
  EXPECT_EQ(gateway_->TokenRequests(), 1);
  // A command without a token fails as the gateway would fail it, carrying the server's answer.
  auto client = Connect(Options("wrong-secret-77"));
  ASSERT_TRUE(client);
  EXPECT_THAT(client->CompleteJob(Context::Background(), 1, "{}").Text(),
              StartsWith("rpc error: code = Unauthenticated desc = oauth: the authorization "
                         "server " +
                         gateway_->TokenUrl() + " refused the token request of client"));
  // The client has a token source of its own, so the back-off of the one above does not hold it
  // back and it sends one request.
  EXPECT_EQ(gateway_->TokenRequests(), 2);

  // Once the back-off (at most its maximum) has passed, one more request goes out.
  for (int64_t expected = 3; expected <= 5; ++expected) {
    // No back-off is longer than its maximum, so this step gets past the current one even though
    // failures lengthen it. The counts go 3, 4, 5: one request each time.
    clock.Advance(Backoff{}.Max);
    EXPECT_FALSE(tokens.Token().ok());
    EXPECT_EQ(gateway_->TokenRequests(), expected);
  }
}

TEST_F(SecuredGatewayTest, MutualTlsAcceptsTheClientCertificateAndRefusesWithoutIt) {
  StartGateway(/*mutual=*/true);
  struct Case {
    const char* name;
    bool with_certificate;
    bool accepted;
  };
  // Both cases meet the same gateway, so the client certificate is the one difference between
  // them.
  for (const Case& c : {Case{"with", true, true}, Case{"without", false, false}}) {
    ClientOptions options = Options();
    if (c.with_certificate) {
      options.ClientCertificatePath = ca_->client_cert();
      options.ClientKeyPath = ca_->client_key();
    }
    auto client = Connect(options);
    // Making the client succeeds even without a certificate. The refusal shows with the first
    // command, when the connection is needed.
    ASSERT_TRUE(client);
    const int64_t key = gateway_->EnqueueJob(kType, "{}", "{}");
    const Error err = client->CompleteJob(Context::Background(), key, "{}");
    EXPECT_EQ(!err, c.accepted) << c.name << ": " << err.Text();
    if (err) {
      // A failed TLS handshake means no connection, so the code is Unavailable and not
      // Unauthenticated.
      EXPECT_THAT(err.Text(), StartsWith("rpc error: code = Unavailable")) << c.name;
    }
  }
  // Two jobs were queued and one was completed, so the command without a certificate had no
  // effect.
  EXPECT_EQ(gateway_->Completed().size(), 1u);
}

TEST_F(SecuredGatewayTest, AnUnreadableTlsFileFailsNamingTheFile) {
  StartGateway();
  const std::string missing = ca_->dir() + "/missing.pem";
  // A file that can be read but holds no PEM data, which is a failure of its own beside a missing
  // file and a directory.
  const std::string not_pem = ca_->dir() + "/client.ext";
  struct Case {
    // A pointer to member lets a row choose which of the paths to spoil while the loop body stays
    // the same.
    std::string ClientOptions::*key;
    std::string path;
    std::string want;
  };
  for (const Case& c :
       {Case{&ClientOptions::CaCertificatePath, missing,
             "CaCertificatePath: cannot read " + missing + ": No such file or directory"},
        Case{&ClientOptions::ClientCertificatePath, missing,
             "ClientCertificatePath: cannot read " + missing + ": No such file or directory"},
        Case{&ClientOptions::ClientKeyPath, ca_->dir(),
             "ClientKeyPath: cannot read " + ca_->dir() + ": Is a directory"},
        Case{&ClientOptions::CaCertificatePath, not_pem,
             "CaCertificatePath: " + not_pem + " holds no PEM data"}}) {
    ClientOptions options = Options();
    // The client certificate and key start out valid and one path is then replaced, so the row's
    // own path is the only cause of the failure.
    options.ClientCertificatePath = ca_->client_cert();
    options.ClientKeyPath = ca_->client_key();
    options.*c.key = c.path;
    auto client = NewClient(options);
    ASSERT_FALSE(client.ok()) << c.want;
    // The whole text is compared, so the setting's name, the path and the system's reason are all
    // pinned.
    EXPECT_EQ(client.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace ostrel::init::zeebe
