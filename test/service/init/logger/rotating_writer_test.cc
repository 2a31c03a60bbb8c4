/*
 * Exercises a log writer that builds its file name from a strftime pattern and a clock, moves to a
 * new file by period or size, points a symlink at the current file and deletes old ones. The
 * fixture supplies a temporary directory, a fixed +08:00 zone and a clock moved by hand, and Make
 * builds a writer on them. Rotation happens inside Write, so tests advance the clock and write
 * again. Deletion has to be awaited with WaitForCleanup before the directory is examined.
 */
#include "service/init/logger/rotating_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "test/service/logger/capture_fd.h"
#include "test/support/process.h"

namespace ostrel::init::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrel::logger::CaptureFd;

// g++ 12 warns about members left out of designated initializers, even those with defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

struct Opts {
  // Designated initializers must name members in declaration order, so a new member's place here
  // decides where tests may write it.
  std::chrono::seconds period{0};
  int64_t size = 0;
  uint64_t count = 0;
  std::chrono::seconds age{0};
  // Left empty, it is replaced by link_ in Make; a test that calls RotatingWriter::New directly
  // gets no such default.
  std::string link;
  operator RotationOptions() const {  // NOLINT: implicit for brevity in tables
    RotationOptions o;
    o.link_name = link;
    o.rotation_size = size;
    o.rotation_count = count;
    o.max_age = age;
    o.rotation_period = period;
    return o;
  }
};

// 2021-12-01 14:37:05 at +08:00.
const util::clock::TimePoint kAt1437 = util::clock::TimePoint(std::chrono::seconds(1638340625));

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "CST-8", 1);  // a POSIX zone string: no zone database needed
    ::tzset();
    dir_ = testing::MakeTempDir("rotating_writer_test");
    // The logs directory is not created here: the writer has to make it itself on the first write.
    link_ = dir_ + "/logs/app.log";
  }
  void TearDown() override { testing::RemoveTree(dir_); }

  std::shared_ptr<RotatingWriter> Make(RotationOptions options) {
    if (options.link_name.empty()) options.link_name = link_;
    // The pattern goes down to the minute, so the names show exactly how far a period truncates
    // the time.
    auto w = RotatingWriter::New(link_ + ".%Y%m%d%H%M", std::move(options), clock_);
    EXPECT_TRUE(w.ok()) << w.error().Text();
    // ASSERT macros cannot be used in a function that returns a value, so a failure gives null and
    // callers check for it.
    return w.ok() ? *w : nullptr;
  }

  // Names in the log directory, sorted.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ + "/logs")) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  // Makes a file in the log directory last modified at t.
  void MakeFile(const std::string& name, util::clock::TimePoint t) {
    const std::string path = dir_ + "/logs/" + name;
    fs::create_directories(dir_ + "/logs");
    testing::WriteFile(path, "old\n");
    const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    const timeval times[2] = {{secs, 0}, {secs, 0}};
    // This has to follow the write above, which sets the modification time to the present.
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }

  std::string dir_;
  std::string link_;
  // The writer sees every Advance made on this object, so the clock must outlive it; writers are
  // locals of the tests and go first.
  util::clock::ManualClock clock_{kAt1437};
};

TEST_F(RotatingWriterTest, FileNameIsTheLocalTimeTruncatedToThePeriod) {
  struct Case {
    std::chrono::seconds period;
    const char* name;
  };
  // For 14:37:05 a period of 60 minutes gives 14:00 and one of 1440 gives local midnight. Seven
  // minutes gives 14:32, where counting from midnight or from the hour would give 14:35.
  const Case cases[] = {
      {60min, "app.log.202112011400"},
      {1440min, "app.log.202112010000"},  // local midnight, not 08:00
      {0min, "app.log.202112011437"},
      {-5min, "app.log.202112011437"},  // negative counts as 0
      {7min, "app.log.202112011432"},   // periods are counted from the year 1
  };
  for (const Case& c : cases) {
    auto w = Make(Opts{.period = c.period});
    ASSERT_TRUE(w);
    ASSERT_FALSE(w->Write("x\n"));
    EXPECT_EQ(w->CurrentFileName(), dir_ + "/logs/" + c.name) << c.period.count();
  }
}

TEST_F(RotatingWriterTest, NewPeriodNewFileAndTheLinkFollows) {
  auto w = Make(Opts{.period = 60min});
  ASSERT_FALSE(w->Write("one\n"));
  // The link holds a path relative to its own directory, here just the file name.
  EXPECT_EQ(fs::read_symlink(link_), "app.log.202112011400");
  clock_.Advance(22min);  // 14:59, same period
  ASSERT_FALSE(w->Write("two\n"));
  clock_.Advance(1min);  // 15:00
  ASSERT_FALSE(w->Write("three\n"));
  EXPECT_EQ(fs::read_symlink(link_), "app.log.202112011500");
  EXPECT_EQ(testing::ReadFile(link_), "three\n");
  EXPECT_EQ(testing::ReadFile(dir_ + "/logs/app.log.202112011400"), "one\ntwo\n");
  w->WaitForCleanup();
  EXPECT_EQ(Names(),
            (std::set<std::string>{"app.log", "app.log.202112011400", "app.log.202112011500"}));
}

TEST_F(RotatingWriterTest, SizeContinuesInTheFirstFreeName) {
  MakeFile("app.log.202112010000", clock_.Now());  // a file of this day from an earlier run
  MakeFile("app.log.202112010000.2", clock_.Now());
  // The size is checked before a write, so a file may pass the limit by part of a line. The
  // existing 4 bytes plus 10 make 14, still under 16, so a second line goes in; at 24 bytes the
  // third line moves to ".1", which takes two lines and ends at 20.
  auto w = Make(Opts{.period = 1440min, .size = 16});
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(w->Write(fmt::format("line {:04}\n", i)));  // 10 bytes
  const std::string base = dir_ + "/logs/app.log.202112010000";
  EXPECT_EQ(testing::ReadFile(base), "old\nline 0000\nline 0001\n");  // appended, then full
  EXPECT_EQ(testing::ReadFile(base + ".1"), "line 0002\nline 0003\n");
  EXPECT_EQ(testing::ReadFile(base + ".2"), "old\n");  // taken: skipped
  EXPECT_EQ(testing::ReadFile(base + ".3"), "line 0004\nline 0005\n");
  EXPECT_EQ(fs::read_symlink(link_), "app.log.202112010000.3");
  // The next day starts over without a suffix.
  clock_.Advance(24h);
  ASSERT_FALSE(w->Write("next\n"));
  EXPECT_EQ(w->CurrentFileName(), dir_ + "/logs/app.log.202112020000");
}

TEST_F(RotatingWriterTest, CountDeletionKeepsTheLastNamesCurrentIncluded) {
  MakeFile("app.log.202111300000", clock_.Now());
  // The next three files are 30 days old and still stay: names ending in _lock or _symlink, and
  // names that do not fit the pattern, are not candidates for deletion.
  MakeFile("app.log.202111300100_lock", clock_.Now() - 30 * 24h);
  MakeFile("app.log.202111300200_symlink", clock_.Now() - 30 * 24h);
  MakeFile("other.log", clock_.Now() - 30 * 24h);
  auto w = Make(Opts{.period = 60min, .count = 3});
  // The writes land in the files of 14:00, 15:00, 16:00 and 17:00. With the one from 30 November
  // that makes five candidates, and the last three by name remain.
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(w->Write("x\n"));
    clock_.Advance(60min);
  }
  w->WaitForCleanup();
  EXPECT_EQ(Names(),
            (std::set<std::string>{"app.log", "app.log.202112011500", "app.log.202112011600",
                                   "app.log.202112011700", "app.log.202111300100_lock",
                                   "app.log.202111300200_symlink", "other.log"}));
}

TEST_F(RotatingWriterTest, AgeDeletionByModificationTime) {
  MakeFile("app.log.202111300000", clock_.Now() - 61min);  // older than the age: deleted
  MakeFile("app.log.202111300100", clock_.Now() - 59min);  // younger: kept
  MakeFile("app.log.202111300200_lock", clock_.Now() - 10 * 24h);
  auto w = Make(Opts{.period = 60min, .age = 60min});
  // Files the writer creates get the real modification time, which is later than the manual
  // clock's 2021, so only files backdated by MakeFile can be too old.
  ASSERT_FALSE(w->Write("x\n"));
  w->WaitForCleanup();
  EXPECT_EQ(Names(), (std::set<std::string>{"app.log", "app.log.202111300100",
                                            "app.log.202111300200_lock", "app.log.202112011400"}));
}

TEST_F(RotatingWriterTest, WithoutAgeAndCountFilesOlderThanSevenDaysGo) {
  MakeFile("app.log.202111200000", clock_.Now() - 7 * 24h - 1min);
  MakeFile("app.log.202111250000", clock_.Now() - 6 * 24h);
  // A negative age counts as not set, and with no count either, the default of seven days applies:
  // the file one minute past it goes and the six-day-old one stays.
  auto w = Make(Opts{.period = 60min, .age = -3min});
  ASSERT_FALSE(w->Write("x\n"));
  w->WaitForCleanup();
  EXPECT_EQ(Names(),
            (std::set<std::string>{"app.log", "app.log.202111250000", "app.log.202112011400"}));
}

TEST_F(RotatingWriterTest, InvalidSettings) {
  struct Case {
    std::string pattern;
    RotationOptions options;
    std::string error;
  };
  // In "100%sure" the percent sign takes the following s as its conversion, so a literal percent
  // in a path has to be written as "%%".
  const Case cases[] = {
      {"logs/app.log.%Y", Opts{.count = 5, .age = 60min},
       "options MaxAge and RotationCount cannot be both set"},
      {"logs/100%sure.log.%Y", Opts{}, "invalid strftime pattern: unknown conversion: %s"},
      {"logs/app.log.%", Opts{}, "invalid strftime pattern: stray % at the end of pattern"},
  };
  for (const Case& c : cases) {
    // Called directly because Make expects success.
    auto w = RotatingWriter::New(c.pattern, c.options, clock_);
    ASSERT_FALSE(w.ok()) << c.pattern;
    EXPECT_EQ(w.error().Text(), c.error);
  }
}

TEST_F(RotatingWriterTest, PercentInTheFileNameIsAConversionToo) {
  // Conversions work in directory parts as well: %Y becomes the directory 2021, and "%%" becomes a
  // single percent sign.
  auto w = RotatingWriter::New(dir_ + "/%Y/app%%.log.%Y%m%d%H%M",
                               Opts{.count = 1, .link = dir_ + "/app.log"}, clock_);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  ASSERT_FALSE((*w)->Write("x\n"));
  const std::string want = dir_ + "/2021/app%.log.202112011437";
  EXPECT_EQ((*w)->CurrentFileName(), want);
  EXPECT_EQ(testing::ReadFile(dir_ + "/app.log"), "x\n");
  // The link lies one level above the file, so its relative target includes the 2021 directory.
  EXPECT_EQ(fs::read_symlink(dir_ + "/app.log"), "2021/app%.log.202112011437");
  clock_.Advance(1min);
  // No period is set, yet the minute in the pattern has changed from 37 to 38, and the new name
  // alone starts a new file.
  ASSERT_FALSE((*w)->Write("y\n"));
  (*w)->WaitForCleanup();  // count 1: only the current file stays
  EXPECT_FALSE(fs::exists(want));
  EXPECT_TRUE(fs::exists(dir_ + "/2021/app%.log.202112011438"));
}

TEST_F(RotatingWriterTest, LinkFailureIsReportedAndLoggingGoesOnWithoutDeletion) {
  MakeFile("app.log.202111300000", clock_.Now() - 30 * 24h);
  // A rename cannot replace a directory with a symlink, so the last step of updating the link
  // fails.
  fs::create_directories(link_ + "/occupied");  // the link's name is a non-empty directory
  auto w = Make(Opts{.period = 60min});
  CaptureFd err(STDERR_FILENO);
  ASSERT_FALSE(w->Write("a\n"));
  ASSERT_FALSE(w->Write("b\n"));
  const std::string printed = err.Finish();
  w->WaitForCleanup();
  EXPECT_EQ(printed.rfind("failed to rotate: failed to rename new symlink: rename ", 0), 0u)
      << printed;
  // Two writes but one line on stderr: the failure is reported when the file is opened, not again
  // for each write to it.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  EXPECT_EQ(testing::ReadFile(dir_ + "/logs/app.log.202112011400"), "a\nb\n");
  EXPECT_TRUE(fs::exists(dir_ + "/logs/app.log.202111300000"));  // no deletion pass
  // The temporary link and the lock file are removed even though the rename failed.
  EXPECT_FALSE(fs::exists(dir_ + "/logs/app.log.202112011400_symlink"));
  EXPECT_FALSE(fs::exists(dir_ + "/logs/app.log.202112011400_lock"));
}

TEST_F(RotatingWriterTest, FileAndDirectoryModes) {
  // With no mask the modes come out just as the writer requests them. The mask belongs to the
  // whole process, so it is restored before any assertion can leave the test.
  const mode_t old_mask = ::umask(0);
  auto w = Make(Opts{.period = 60min});
  const Error err = w->Write("x\n");
  ::umask(old_mask);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(fs::status(dir_ + "/logs").permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(w->CurrentFileName()).permissions(), static_cast<fs::perms>(0644));
}

TEST_F(RotatingWriterTest, FileThatCannotBeCreatedFailsTheWriteUntilItCan) {
  // A regular file occupies the directory's path, so the log file cannot be created below it.
  testing::WriteFile(dir_ + "/logs", "a file where the directory should be");
  auto w = Make(Opts{.period = 60min});
  const Error err = w->Write("x\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to acquire target writer: failed to create a new file " +
                                 dir_ + "/logs/app.log.202112011400",
                             0),
            0u)
      << err.Text();
  fs::remove(dir_ + "/logs");
  // The same writer recovers once the obstacle is gone. The line that failed is not kept for
  // later: only "y" reaches the file.
  ASSERT_FALSE(w->Write("y\n"));
  EXPECT_EQ(testing::ReadFile(link_), "y\n");
}

}  // namespace
}  // namespace ostrel::init::logger
