/*
 * Reads whole files through C stdio and reports a failure as a ReadError, which callers can take
 * back out of the Error to test the step and errno, or print as text.
 */
#include "service/util/file/file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace ostrel::util::file {
namespace {

Error Failed(std::string op, const std::string& path, int err) {
  auto value = std::make_shared<ReadError>();
  value->Op = std::move(op);
  value->Path = path;
  value->Errno = err;
  return Error(std::move(value));
}

}  // namespace

std::string ReadError::Text() const {
  return fmt::format("{} {}: {}", Op, Path, SystemErrorText(Errno));
}

std::string SystemErrorText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] + 32);  // "No such file" but "EOF" stays
  }
  return text;
}

Result<std::string> ReadFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (f == nullptr) return Failed("open", path, errno);
  std::string data;
  char buf[8192];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) data.append(buf, n);
  // fread returns 0 both at the end and on a failure; only ferror tells them apart, and what was
  // read before a failure is dropped.
  if (std::ferror(f.get()) != 0) return Failed("read", path, errno);
  return data;
}

}  // namespace ostrel::util::file
