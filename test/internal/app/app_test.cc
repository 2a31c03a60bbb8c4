#include "internal/app/app.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>

#include "service/logger/logger.h"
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
  stop.Run();
  EXPECT_EQ(order,
            (std::vector<std::string>{"worker", "pool", "redis", "zeebe", "cron", "logger"}));
  stop.Run();
  EXPECT_EQ(order.size(), 6u);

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

class CapturedLines final : public logger::Writer {
 public:
  Error Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    text_ += line;
    return {};
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(BuildInjector, StartsTheSchedulerAndHandsItsStopToTheSequence) {
  auto [injector, stop, err] = BuildInjector();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(injector && injector->Cron);
  std::atomic<int> runs{0};
  ASSERT_TRUE(injector->Cron->AddFunc("@every 10ms", [&] { ++runs; }).ok());
  ASSERT_TRUE(ostrel::testing::WaitUntil([&] { return runs > 0; }, 5s));

  auto lines = std::make_shared<CapturedLines>();
  logger::SetOutput(lines);
  stop.Run();
  logger::SetOutput(logger::Stderr());
  EXPECT_NE(lines->Text().find("cron stop error: context canceled"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::app
