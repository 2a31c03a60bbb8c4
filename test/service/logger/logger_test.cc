/*
 * Drives the logger through its public calls and compares whole output lines, byte for byte. The
 * LoggerTest fixture pins everything that would vary: zone, clock, output, level, format and
 * version are process-wide settings, set before a test and put back after it. Log calls then run
 * through level filter and formatter into an in-memory writer, whose text the test reads. Level
 * names, context values, quoting and time formatting are also tested directly, without the
 * fixture. Tests that need the time text depend on the zone being set first.
 */
#include "service/logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/logger/line_format.h"
#include "test/service/logger/capture_fd.h"
#include "test/support/process.h"

namespace ostrel::logger {
namespace {

using namespace std::chrono_literals;

// 2021-12-01 06:37:05 UTC, which is 14:37:05 at +08:00.
const util::clock::TimePoint kNoon = util::clock::TimePoint(std::chrono::seconds(1638340625));

// Changes the zone of the whole process. tzset makes the C library read TZ again, so that local
// time conversions after this call use the new value.
void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);  // POSIX zone strings need no zone database
  ::tzset();
}

// Collects lines. It appends byte by byte and yields in between, so two writes that ran at the
// same time would interleave.
class CaptureWriter final : public Writer {
 public:
  // Takes no lock: text_ stays whole because the logger is expected to run one Write at a time,
  // which the concurrency test relies on to detect a lapse.
  Error Write(std::string_view line) override {
    for (char c : line) {
      text_ += c;
      // Giving up the CPU at a space, in the middle of a line, makes an overlap of two
      // unserialised writes likely to show.
      if (c == ' ') std::this_thread::yield();
    }
    return {};
  }
  // Refers to the live buffer, so read it once the threads that log have been joined.
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Fails on each call with a fixed text, which the test below finds again in the report on standard
// error.
class FailingWriter final : public Writer {
 public:
  Error Write(std::string_view) override { return errors::Errorf("disk on fire"); }
};

// Points the shared logger at a capture writer with a fixed clock in +08:00, and restores the
// initial settings afterwards.
class LoggerTest : public ::testing::Test {
 protected:
  // The logger gets the address of the fixture's own clock_, which is why TearDown passes nullptr
  // before that member is destroyed.
  void SetUp() override {
    SetZone("CST-8");
    SetClock(&clock_);
    SetOutput(out_);
    SetLevel(kInfo);
    SetFormatter("");
    SetVersion("v3.0.5");
  }
  void TearDown() override {
    SetClock(nullptr);
    SetOutput(nullptr);
    SetLevel(kInfo);
    SetFormatter("");
    SetVersion("");
  }
  util::clock::ManualClock clock_{kNoon};
  std::shared_ptr<CaptureWriter> out_ = std::make_shared<CaptureWriter>();
};

// Pins the order of a text line: time, level and msg first, then the fields sorted by name. The
// tag is written bare, while the message, with its non-ASCII characters, is quoted.
TEST_F(LoggerTest, StartLineOfTheEntryPoint) {
  const Context base = NewTagContext(Context::Background(), "__main__");
  WithContext(base).Logf(kInfo, "{}服务启动，版本号：{}", "ostrel", "v3.0.5");
  EXPECT_EQ(out_->text(),
            "time=\"2021-12-01T14:37:05+08:00\" level=info msg=\"ostrel服务启动，版本号：v3.0.5\" "
            "tag=__main__ version=v3.0.5\n");
}

// No version appears although SetUp set one: it comes in through WithContext, which the shorthands
// do not use.
TEST_F(LoggerTest, ShorthandsCarryNoFieldsAndEmptyMessageIsLeftOut) {
  // At the fixture's kInfo the Debugf line would be filtered out.
  SetLevel(kDebug);
  Debugf("流程 [{}] {}", "a", "b");
  Errorf("");
  EXPECT_EQ(out_->text(),
            "time=\"2021-12-01T14:37:05+08:00\" level=debug msg=\"流程 [a] b\"\n"
            "time=\"2021-12-01T14:37:05+08:00\" level=error\n");
}

TEST_F(LoggerTest, JsonLine) {
  SetFormatter("json");
  Context ctx = NewTraceIDContext(Context::Background(), "t<1>");
  WithContext(ctx).Logf(kWarning, "a & b \"{}\"", "x");
  Errorf("");
  EXPECT_EQ(out_->text(),
            "{\"level\":\"warning\",\"msg\":\"a \\u0026 b \\\"x\\\"\","
            "\"time\":\"2021-12-01T14:37:05+08:00\",\"trace_id\":\"t\\u003c1\\u003e\","
            "\"version\":\"v3.0.5\"}\n"
            "{\"level\":\"error\",\"msg\":\"\",\"time\":\"2021-12-01T14:37:05+08:00\"}\n");
}

// The format name is matched by case, and a name that does not match falls back to text instead of
// failing.
TEST_F(LoggerTest, FormatOtherThanLowerCaseJsonGivesText) {
  SetFormatter("JSON");
  Errorf("x");
  EXPECT_EQ(out_->text(), "time=\"2021-12-01T14:37:05+08:00\" level=error msg=x\n");
}

// A clashing field gets the prefix "fields." and is sorted under its new name: "a" comes first,
// then fields.level, fields.msg and fields.time.
TEST_F(LoggerTest, FieldsNamedLikeFixedKeysAreMoved) {
  Log(kInfo, "m", {{"time", "t"}, {"level", "l"}, {"msg", "x"}, {"a", "1"}});
  EXPECT_EQ(out_->text(),
            "time=\"2021-12-01T14:37:05+08:00\" level=info msg=m a=1 fields.level=l "
            "fields.msg=x fields.time=t\n");
}

// An entry is written when its number is not above the configured level: 4 lets kInfo (4) through
// and stops kDebug (5). A level of -1 lets even 1000 through, as a very large unsigned number
// would. Writing at kPanic returns normally, or the later rows would not run.
TEST_F(LoggerTest, LevelFiltering) {
  struct Case {
    int64_t configured;
    uint32_t entry;
    bool written;
  };
  const Case cases[] = {
      {0, kPanic, true}, {0, kFatal, false},   {4, kInfo, true},    {4, kDebug, false},
      {2, kError, true}, {2, kWarning, false}, {6, kTrace, true},   {6, 7, false},
      {7, 7, true},      {-1, 1000, true},     {100, kTrace, true},
  };
  for (const Case& c : cases) {
    // A new writer for each row, so that empty text means this very entry was filtered.
    auto out = std::make_shared<CaptureWriter>();
    SetOutput(out);
    SetLevel(c.configured);
    WithContext(Context::Background()).Logf(c.entry, "m");
    EXPECT_EQ(!out->text().empty(), c.written) << c.configured << " " << c.entry;
  }
  // The shorthands obey the level too.
  auto out = std::make_shared<CaptureWriter>();
  SetOutput(out);
  SetLevel(kInfo);
  Debugf("hidden");
  Errorf("shown");
  EXPECT_EQ(out->text(), "time=\"2021-12-01T14:37:05+08:00\" level=error msg=shown\n");
}

TEST(LevelNameTest, NamesAndUnknown) {
  const std::pair<uint32_t, std::string_view> cases[] = {
      {0, "panic"}, {1, "fatal"}, {2, "error"},   {3, "warning"},         {4, "info"},
      {5, "debug"}, {6, "trace"}, {7, "unknown"}, {0xFFFFFFFF, "unknown"}};
  for (const auto& [level, name] : cases) EXPECT_EQ(LevelName(level), name) << level;
}

TEST_F(LoggerTest, WithContextFields) {
  SetVersion("");
  // The version key is present even when the version is empty, unlike tag, trace_id, user_id and
  // stack, which are left out.
  EXPECT_EQ(WithContext(Context::Background()).fields(),
            (std::map<std::string, std::string>{{"version", ""}}));

  SetVersion("v3.0.5");
  Context ctx = NewTagContext(Context::Background(), "__main__");
  ctx = NewTraceIDContext(ctx, "trace-1");
  ctx = NewUserIDContext(ctx, "user-1");
  ctx = NewStackContext(ctx, errors::New("boom"));
  const auto fields = WithContext(ctx).fields();
  EXPECT_EQ(fields.at("version"), "v3.0.5");
  EXPECT_EQ(fields.at("tag"), "__main__");
  EXPECT_EQ(fields.at("trace_id"), "trace-1");
  // rfind with position 0 tests for a prefix. The frames after it depend on the build, so they are
  // not compared.
  EXPECT_EQ(fields.at("user_id"), "user-1");
  // The "%+v" text: the message followed by the recorded stack.
  EXPECT_EQ(fields.at("stack").rfind("boom\n\t", 0), 0u) << fields.at("stack");

  // Empty strings are left out; a plain error has only its text.
  Context sparse = NewTagContext(NewTraceIDContext(Context::Background(), ""), "");
  // An error from Errorf carries no stack, in contrast to the errors::New used above, so the field
  // is exactly its message.
  sparse = NewStackContext(sparse, errors::Errorf("plain"));
  EXPECT_EQ(WithContext(sparse).fields(),
            (std::map<std::string, std::string>{{"stack", "plain"}, {"version", "v3.0.5"}}));
}

TEST(ContextTest, ValuesOfOtherKindsReadAsEmpty) {
  EXPECT_EQ(FromTagContext(Context::Background()), "");
  EXPECT_FALSE(FromStackContext(Context::Background()));
  // A value under a key type of another package is not ours.
  struct OtherKey {};
  // The value is a string, as a trace ID is, yet it is not found: look-up goes by the key type.
  const Context ctx = Context::Background().WithValue<OtherKey>(std::string("x"));
  EXPECT_EQ(FromTraceIDContext(ctx), "");
  EXPECT_EQ(FromUserIDContext(ctx), "");
}

TEST(QuoteTest, BareOrQuoted) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"__main__", "__main__"},
      {"v3.0.5+b/c@d^e-f", "v3.0.5+b/c@d^e-f"},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"2021-12-01T14:37:05+08:00", "\"2021-12-01T14:37:05+08:00\""},
      {"中文", "\"中文\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string_view("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"\xff"
       "a\xe4\xb8",
       "\"\\xffa\\xe4\\xb8\""},                 // invalid UTF-8, byte by byte
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is invalid too
      {"\xc2\x85|\xc2\xa0|\xe2\x80\x8b|\xe3\x80\x80", "\"\\u0085|\\u00a0|\\u200b|\\u3000\""},
      {"\xef\xbb\xbf|\xee\x80\x80", "\"\\ufeff|\\ue000\""},
      {"\xf3\xa0\x80\x81|\xf0\x9f\x98\x80", "\"\\U000e0001|\xf0\x9f\x98\x80\""},
      {"é€\xef\xbf\xbd", "\"é€\xef\xbf\xbd\""},
  };
  for (const auto& [in, want] : cases) {
    const std::string got = NeedsQuoting(in) ? Quote(in) : std::string(in);
    EXPECT_EQ(got, want) << in;
  }
}

// The sign in a POSIX zone string counts westward, the reverse of the printed offset: EST5 gives
// -05:00 and IST-5:30 gives +05:30. A zero offset prints as Z.
TEST(FormatTimeTest, ZoneOffsets) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"CST-8", "2021-12-01T14:37:05+08:00"},   {"UTC0", "2021-12-01T06:37:05Z"},
      {"EST5", "2021-12-01T01:37:05-05:00"},    {"IST-5:30", "2021-12-01T12:07:05+05:30"},
      {"NST3:30", "2021-12-01T03:07:05-03:30"},
  };
  for (const auto& [tz, want] : cases) {
    SetZone(tz);
    // The extra 999 ms must be cut off, not rounded: the seconds stay at 05.
    EXPECT_EQ(FormatTime(kNoon + 999ms), want) << tz;
  }
  SetZone("UTC0");
}

// Each failed write leaves one report, and the line itself is dropped: neither "lost" text shows
// up later.
TEST_F(LoggerTest, WriteFailureIsReportedOnStandardErrorAndLoggingGoesOn) {
  CaptureFd err(STDERR_FILENO);
  SetOutput(std::make_shared<FailingWriter>());
  Errorf("lost one");
  Errorf("lost two");
  SetOutput(nullptr);  // back to standard error
  Errorf("kept");
  EXPECT_EQ(err.Finish(),
            "Failed to write to log, disk on fire\n"
            "Failed to write to log, disk on fire\n"
            "time=\"2021-12-01T14:37:05+08:00\" level=error msg=kept\n");
}

TEST_F(LoggerTest, LinesOfConcurrentTasksNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Errorf("task {} line {} with some words", t, i);
    });
  }
  // Joining first makes the unlocked buffer complete and free to read.
  for (auto& th : threads) th.join();
  std::istringstream lines(out_->text());
  std::string line;
  int count = 0;
  // Stops before the task number, since the order in which the threads get their turn is not
  // fixed.
  const std::string prefix = "time=\"2021-12-01T14:37:05+08:00\" level=error msg=\"task ";
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    ASSERT_TRUE(line.ends_with(" with some words\"")) << line;
  }
  // A torn line fails the prefix or suffix check; a lost one shows here, where 4 threads of 200
  // lines must give 800.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace ostrel::logger
