// Finding the configuration file the command line names: in which directories, under which base
// name, and in which format it is read. Internal to the loader.
//
// Thread-safety: a pure function over the file system; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "service/errors/result.h"

namespace ostrel::app::config {

struct ConfigFile {
  std::string path;    // the file found
  std::string format;  // the last extension the given paths name ("env" when none does)
};

// The last base name among paths ("config" when none has one) is tried in each of their
// directories in turn, once per directory: with each known extension, then bare. Fails with
// "Config File "<name>" Not Found in [<directories>]".
Result<ConfigFile> FindConfigFile(const std::vector<std::string>& paths);

}  // namespace ostrel::app::config
