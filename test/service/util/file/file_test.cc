/*
 * Runs ReadFile on real files in a scratch directory that the fixture makes before a test and
 * deletes after it. One test checks that content comes back byte for byte, the other that a
 * failure carries both a readable text and a typed ReadError that agrees with it.
 */
#include "service/util/file/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

namespace ostrel::util::file {
namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  // The path contains the test's name, so the two tests here get separate directories even when
  // they run at the same time.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ostrel-file-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

TEST_F(ReadFileTest, ReadsEveryByte) {
  // More than one read's worth, with NULs and no trailing newline.
  std::string content(20000, 'x');
  // A NUL this early would cut the result to 7 bytes if the content were ever handled as a C
  // string.
  content[7] = '\0';
  content.back() = 'z';
  const std::string path = (dir_ / "data").string();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);

  Result<std::string> read = ReadFile(path);
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(*read, content);
}

TEST_F(ReadFileTest, FailuresNameTheStepThePathAndTheReason) {
  const std::string missing = (dir_ / "missing").string();
  const std::string directory = dir_.string();
  // A missing path already fails at open, while a directory can be opened for reading and fails
  // only at the first read, so the two rows reach different steps.
  const struct {
    std::string path;
    std::string op;
    int err;
    std::string text;
  } cases[] = {
      {missing, "open", ENOENT, "open " + missing + ": no such file or directory"},
      {directory, "read", EISDIR, "read " + directory + ": is a directory"},
  };
  for (const auto& c : cases) {
    Result<std::string> read = ReadFile(c.path);
    ASSERT_FALSE(read.ok()) << c.path;
    EXPECT_EQ(read.error().Text(), c.text);
    const Error& err = read.error();
    const auto* failed = err.As<ReadError>();
    ASSERT_NE(failed, nullptr) << c.path;
    EXPECT_EQ(failed->Op, c.op);
    EXPECT_EQ(failed->Path, c.path);
    EXPECT_EQ(failed->Errno, c.err);
  }
}

}  // namespace
}  // namespace ostrel::util::file
