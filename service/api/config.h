#pragma once

#include <cstdint>
#include <string>

namespace ostrel::api {

// Platform API settings; embedded in the application configuration under "API".
struct Config {
  std::string Schema;
  std::string Host;
  int64_t Timeout = 0;  // seconds per exchange

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Schema", self.Schema);
    v("Host", self.Host);
    v("Timeout", self.Timeout);
  }
};

}  // namespace ostrel::api
