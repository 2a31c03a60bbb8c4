#include "internal/app/app.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>

#include "internal/app/config/config.h"
#include "service/logger/logger.h"
#include "test/support/captured_log.h"
#include "test/support/process.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownSequence, DrainsTheWorkerFirstAndRunsEachSetStepOnce) {
  std::vector<std::string> order;
  ShutdownSequence stop;
  // Filled out of order on purpose: the sequence, not the caller, fixes the order.
  stop.logger = [&] { order.push_back("logger"); };
  stop.cron = [&] { order.push_back("cron"); };
  stop.redis = [&] { order.push_back("redis"); };
  stop.worker = [&] { order.push_back("worker"); };
  stop.zeebe = [&] { order.push_back("zeebe"); };
  stop.pool = [&] { order.push_back("pool"); };
  stop.scripts = [&] { order.push_back("scripts"); };
  stop.monitor = [&] { order.push_back("monitor"); };
  stop.Run();
  EXPECT_EQ(order, (std::vector<std::string>{"worker", "scripts", "pool", "monitor", "redis",
                                             "zeebe", "cron", "logger"}));
  stop.Run();
  EXPECT_EQ(order.size(), 8u);

  // Unset steps are skipped; the rest still run.
  order.clear();
  ShutdownSequence partial;
  partial.zeebe = [&] { order.push_back("zeebe"); };
  partial.cron = [&] { order.push_back("cron"); };
  partial.Run();
  EXPECT_EQ(order, (std::vector<std::string>{"zeebe", "cron"}));
}

TEST(Options, ApplyInTheOrderGiven) {
  options o;
  for (const auto& opt : {SetConfigFile("a.yaml"), SetVersion("v1"), SetConfigFile("b.yaml")}) {
    opt(o);
  }
  EXPECT_EQ(o.ConfigFile, "b.yaml");
  EXPECT_EQ(o.Version, "v1");
}

TEST(SignalName, NamesTheStopSignals) {
  for (const auto& [sig, name] : std::map<int, std::string>{
           {SIGHUP, "hangup"}, {SIGINT, "interrupt"}, {SIGTERM, "terminated"}, {SIGQUIT, "quit"}}) {
    EXPECT_EQ(SignalName(sig), name);
  }
}

TEST(BuildInjector, AFailedRedisPingReleasesWhatWasMadeBeforeIt) {
  config::C.FlowTypeName = "mqtt";
  config::C.Zeebe.GatewayAddress = "127.0.0.1:" + std::to_string(ostrel::testing::FreePort());
  config::C.Zeebe.UsePlaintextConnection = true;
  config::C.Redis.Addrs =
      std::vector<std::string>{"127.0.0.1:" + std::to_string(ostrel::testing::FreePort())};

  auto lines = std::make_shared<ostrel::testing::CapturedLines>();
  logger::SetOutput(lines);
  auto built = BuildInjector();
  logger::SetOutput(logger::Stderr());

  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().Text().rfind("Redis客户端Ping错误: ", 0), 0u) << built.error().Text();
  // The scheduler made first was stopped on the way out.
  EXPECT_NE(lines->Text().find("cron stop error: context canceled"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::app
