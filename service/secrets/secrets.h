// Secrets kept out of the workflow model: a task's configuration names them as
// {{secrets.NAME}}, and the worker fills in their values from a directory of files (one secret a
// file, as systemd's LoadCredential or a mounted Kubernetes secret gives them) or from prefixed
// environment variables. A file is read each time a job names it, so a secret rotated on disk is
// taken up without a restart.
//
// Thread-safety: a Source is immutable once made and may be read from any thread; Resolve works
// only on the value it is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/result.h"
#include "service/util/json/json.h"

namespace ostrel::secrets {

// The values one job's references resolved to: what must be masked in the job's texts.
using Values = std::vector<std::string>;

// Letters, digits, '_', '-' and '.', and neither "." nor "..": a name is a file name in the
// directory and never reaches outside it.
bool ValidName(std::string_view name);

class Source {
 public:
  // No source: references keep their meaning as variable paths.
  Source() = default;
  // dir wins over envPrefix; a directory that cannot be read is an error naming its path.
  static Result<Source> Open(std::string dir, std::string envPrefix);

  bool configured() const { return !dir_.empty() || !envPrefix_.empty(); }
  // The value of name, or nullopt when it is not defined (no such file or variable). A file
  // loses one trailing newline. Errors are files that exist but cannot be read.
  Result<std::optional<std::string>> Lookup(const std::string& name) const;

 private:
  std::string dir_;
  std::string envPrefix_;
};

// Replaces every {{secrets.NAME}} in the strings of value (not in map keys) by the secret's
// value, appending each value used to resolved. Does nothing when source is not configured. An
// undefined name fails with `secret "NAME" is not defined`; value is then to be discarded.
Error Resolve(const Source& source, util::json::Value& value, Values& resolved);

}  // namespace ostrel::secrets
