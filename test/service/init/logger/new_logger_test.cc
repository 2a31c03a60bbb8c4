#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "service/init/logger/logger.h"
#include "service/logger/logger.h"
#include "test/service/logger/capture_fd.h"
#include "test/support/process.h"

namespace ostrel::init::logger {
namespace {

namespace fs = std::filesystem;
namespace log = ostrel::logger;
using ostrel::logger::CaptureFd;

class Capture final : public log::Writer {
 public:
  Error Write(std::string_view line) override {
    text += line;
    return {};
  }
  std::string text;
};

// Starts each test from the logger's initial state with a fixed clock, and restores it.
class NewLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    log::SetClock(&clock_);
    log::SetOutput(nullptr);
    log::SetLevel(log::kInfo);
    log::SetFormatter("");
    log::SetVersion("v3.0.5");
    dir_ = testing::MakeTempDir("new_logger_test");
  }
  void TearDown() override {
    log::SetOutput(nullptr);  // releases a rotating writer before its directory goes
    log::SetClock(nullptr);
    log::SetLevel(log::kInfo);
    log::SetFormatter("");
    log::SetVersion("");
    testing::RemoveTree(dir_);
  }
  util::clock::ManualClock clock_{util::clock::TimePoint(std::chrono::seconds(1638340625))};
  std::string dir_;
};

TEST_F(NewLoggerTest, OutputChoice) {
  struct Case {
    std::string output;
    std::string output_file;
    int fd;  // where the line goes: 0 = stays with the writer set before
  };
  const Case cases[] = {
      {"stdout", "", STDOUT_FILENO},
      {"stderr", "", STDERR_FILENO},
      {"File", "x.log", 0},
      {"file", "", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    auto before = std::make_shared<Capture>();
    log::SetOutput(before);
    config::Log cfg;
    cfg.Level = 4;
    cfg.Output = c.output;
    cfg.OutputFile = c.output_file;
    auto [cleanup, err] = NewLogger(cfg);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(cleanup);
    cleanup();  // does nothing; logging goes on
    std::string printed;
    {
      CaptureFd out(c.fd == 0 ? STDERR_FILENO : c.fd);
      log::Errorf("to {}", c.output);
      printed = out.Finish();
    }
    const std::string line =
        fmt::format("time=\"2021-12-01T14:37:05+08:00\" level=error msg=\"to {}\"\n", c.output);
    EXPECT_EQ(printed, c.fd == 0 ? "" : line) << c.output;
    EXPECT_EQ(before->text, c.fd == 0 ? line : "") << c.output;
  }
  EXPECT_FALSE(fs::exists("x.log"));
}

TEST_F(NewLoggerTest, FileOutputWithJsonLines) {
  config::Log cfg;
  cfg.Level = 5;
  cfg.Format = "json";
  cfg.Output = "file";
  cfg.OutputFile = dir_ + "/logs/app.log";
  cfg.RotationTime = 60;
  cfg.EnableHook = true;  // hook settings are accepted and ignored
  cfg.Hook = "mongo";
  cfg.HookLevels = std::vector<std::string>{"error"};
  auto [cleanup, err] = NewLogger(cfg);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(cleanup);
  log::Debugf("调试 {}", 1);
  log::WithContext(log::NewTagContext(Context::Background(), "__main__")).Logf(log::kInfo, "hi");
  cleanup();
  EXPECT_EQ(testing::ReadFile(cfg.OutputFile),
            "{\"level\":\"debug\",\"msg\":\"调试 1\",\"time\":\"2021-12-01T14:37:05+08:00\"}\n"
            "{\"level\":\"info\",\"msg\":\"hi\",\"tag\":\"__main__\","
            "\"time\":\"2021-12-01T14:37:05+08:00\",\"version\":\"v3.0.5\"}\n");
  // The clock of lines is the logger's; the file name comes from the real time.
  EXPECT_TRUE(fs::is_symlink(cfg.OutputFile));
}

TEST_F(NewLoggerTest, WriterErrorComesAfterLevelAndFormat) {
  auto before = std::make_shared<Capture>();
  log::SetOutput(before);
  config::Log cfg;
  cfg.Level = 0;
  cfg.Format = "json";
  cfg.Output = "file";
  cfg.OutputFile = dir_ + "/app.log";
  cfg.MaxAge = 60;
  cfg.RotationCount = 5;
  auto [cleanup, err] = NewLogger(cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "options MaxAge and RotationCount cannot be both set");
  EXPECT_FALSE(cleanup);
  EXPECT_EQ(log::GetLevel(), 0u);
  // The failed start is logged at error level: not written at level 0. Panic still is, as JSON,
  // on the output that was there before.
  log::WithContext(Context::Background()).Logf(log::kError, "{}", err.Text());
  log::WithContext(Context::Background()).Logf(log::kPanic, "p");
  EXPECT_EQ(before->text,
            "{\"level\":\"panic\",\"msg\":\"p\",\"time\":\"2021-12-01T14:37:05+08:00\","
            "\"version\":\"v3.0.5\"}\n");
  EXPECT_FALSE(fs::exists(cfg.OutputFile));
}

TEST_F(NewLoggerTest, InvalidFileNamePattern) {
  config::Log cfg;
  cfg.Level = 4;
  cfg.Output = "file";
  cfg.OutputFile = dir_ + "/100%sure.log";
  auto [cleanup, err] = NewLogger(cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("invalid strftime pattern", 0), 0u) << err.Text();
  EXPECT_FALSE(cleanup);
}

// The level is kept in 32 unsigned bits: a value outside them would wrap (-1 into "everything"),
// so it is refused with nothing applied.
TEST_F(NewLoggerTest, ALevelOutsideTheLoggersRangeIsRefused) {
  const struct {
    int64_t level;
    std::string error;
  } cases[] = {
      {-1, "Log.Level: -1 is out of range [0, 4294967295]"},
      {int64_t{1} << 32, "Log.Level: 4294967296 is out of range [0, 4294967295]"},
      {0, ""},
      {7, ""},
      {4294967295, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    log::SetLevel(log::kInfo);
    config::Log cfg;
    cfg.Level = c.level;
    cfg.Format = "json";
    auto [cleanup, err] = NewLogger(cfg);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(static_cast<bool>(cleanup), c.error.empty());
    EXPECT_EQ(log::GetLevel(), c.error.empty() ? static_cast<uint32_t>(c.level) : log::kInfo);
  }
}

}  // namespace
}  // namespace ostrel::init::logger
