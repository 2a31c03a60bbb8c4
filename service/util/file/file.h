// Reading a whole file, with the system's reason when it cannot be read.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <string>

#include "service/errors/errors.h"
#include "service/errors/result.h"

namespace ostrel::util::file {

// Why a file could not be read: the step ("open" or "read"), the path and errno. Text() is Go's
// form, "open /etc/x.yaml: no such file or directory".
struct ReadError final : errors::ErrorValue {
  std::string Op;
  std::string Path;
  int Errno = 0;

  std::string Text() const override;
};

// The system's text for errno err in the usual lower-case form ("no such file or directory").
std::string SystemErrorText(int err);

// The whole content of the file at path; the error holds a ReadError.
Result<std::string> ReadFile(const std::string& path);

}  // namespace ostrel::util::file
