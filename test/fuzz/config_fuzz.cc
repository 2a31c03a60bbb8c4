// The configuration loader on any file text. The first byte picks the format (JSON, YAML, TOML by
// its value modulo 3); the rest is written to app.<format> in a directory of that format's own, so
// the loader's search finds only that file. A file that loads prints, and its printout never shows
// the Redis password in the clear.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "internal/app/config/config.h"
#include "service/util/json/json.h"
#include "test/fuzz/fuzz_check.h"

namespace {

using namespace ostrel;

constexpr const char* kFormats[] = {"json", "yaml", "toml"};
std::string g_paths[3];

void WriteWhole(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(data, 1, size, f) == size || size == 0);
  FUZZ_CHECK(std::fclose(f) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  for (int i = 0; i < 3; ++i) {
    std::string dir = std::string(tmp ? tmp : "/tmp") + "/ostrel-config-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr);
    g_paths[i] = dir + "/app." + kFormats[i];
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string& path = g_paths[data[0] % 3];
  WriteWhole(path, data + 1, size - 1);
  app::config::Config c;
  const auto no_env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  std::string unknown_keys;
  if (app::config::Load({path}, c, no_env, unknown_keys)) return 0;
  std::ostringstream out;
  app::config::PrintWithJSON(c, out);
  if (!c.Redis.Password.empty()) {
    std::string member = "\"Password\": ";
    util::json::AppendQuoted(member, c.Redis.Password);
    FUZZ_CHECK(out.str().find(member) == std::string::npos || c.Redis.Password == "******");
  }
  return 0;
}
