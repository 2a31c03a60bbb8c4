// Redirects a standard stream (fd 1 or 2) into a temporary file for the life of the object, so
// that tests can read what was printed there. One owner; not for concurrent use.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "test/support/process.h"

namespace ostrel::logger {

class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd), dir_(testing::MakeTempDir("capture_fd")) {
    path_ = dir_ + "/out";
    saved_ = ::dup(fd_);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(file, fd_);
    ::close(file);
  }
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;
  ~CaptureFd() {
    Restore();
    testing::RemoveTree(dir_);
  }
  // Puts the stream back and returns what was written to it.
  std::string Finish() {
    Restore();
    return testing::ReadFile(path_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  std::string dir_;
  std::string path_;
  int saved_ = -1;
};

}  // namespace ostrel::logger
