// The application configuration: the record Config, its one process-wide instance C, the loader
// MustLoad (file search, JSON/YAML/TOML, loose decoding, environment overrides) and the printout.
//
// Thread-safety: C is written once by MustLoad on the main thread before any other thread exists
// and only read afterwards. MustLoad's once-only guard is safe for concurrent callers.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "service/api/config.h"
#include "service/config/config.h"
#include "service/errors/result.h"

namespace ostrel::app::config {

// The monitoring endpoint; an empty Address leaves it off.
struct Monitor {
  std::string Address;  // host:port

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Address", self.Address);
  }
};

struct Config {
  std::string RunMode;
  bool PrintConfig = false;
  std::string FlowTypeName;
  ::ostrel::config::Log Log;
  ::ostrel::config::Zeebe Zeebe;
  ::ostrel::config::Redis Redis;
  ::ostrel::api::Config API;
  config::Monitor Monitor;
  ::ostrel::config::Mqtt MQTT;
  ::ostrel::config::Secrets Secrets;

  bool IsDebugMode() const { return RunMode == "debug"; }

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("RunMode", self.RunMode);
    v("PrintConfig", self.PrintConfig);
    v("FlowTypeName", self.FlowTypeName);
    v("Log", self.Log);
    v("Zeebe", self.Zeebe);
    v("Redis", self.Redis);
    v("API", self.API);
    v("Monitor", self.Monitor);
    v("MQTT", self.MQTT);
    v("Secrets", self.Secrets);
  }
};

// The one instance, filled by MustLoad.
extern Config C;

// Reads an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup ProcessEnv();

// Why loading failed: finding, reading or parsing the file, or decoding its values.
struct LoadError {
  enum class Stage { kFile, kDecode };
  Stage stage = Stage::kFile;
  Error err;
};

// Loads the configuration named by paths into out (see MustLoad for the rules). Relative
// directories, and a bare file name, are resolved against the working directory. The keys of the
// file that no setting takes are ignored; unknown_keys is set to the warning that names them, or
// to "" when there are none.
std::optional<LoadError> Load(const std::vector<std::string>& paths, Config& out,
                              const EnvLookup& env, std::string& unknown_keys);

// Loads the file into C on its first call; later calls return at once. On failure writes the fatal
// line on standard error and ends the process with exit status 1.
void MustLoad(const std::vector<std::string>& paths);
// The warning that names the keys of the file MustLoad loaded which no setting takes, to be logged
// once the log output is set up; "" when every key is known or nothing was loaded.
const std::string& UnknownKeysWarning();

// The printout of c: indented JSON in field order, Redis.Password masked, then a line feed.
void PrintWithJSON(const Config& c, std::ostream& out);
// Prints C on standard output when C.PrintConfig is set.
void PrintWithJSON();

}  // namespace ostrel::app::config
