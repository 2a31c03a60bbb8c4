/*
 * Finds the configuration file from a list of paths. FindConfigFile splits each path into
 * directory, base name and extension, collects the directories, and probes them in order for one
 * base name. The first match wins, and the format is returned beside it without looking at the
 * found file's own extension.
 */
#include "internal/app/config/file_search.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "service/util/text/quote.h"

namespace ostrel::app::config {
namespace {

// Tried in this order for the configured base name in every search directory.
constexpr const char* kSearchExtensions[] = {"json", "toml", "yaml",   "yml", "properties", "props",
                                             "prop", "hcl",  "dotenv", "env", "ini"};

// Lexical clean-up of an absolute path: no ".", "..", doubled or trailing "/".
std::string CleanAbsolute(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string Absolute(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return CleanAbsolute(dir);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  // If the working directory cannot be read, the path is resolved against "/".
  return CleanAbsolute((ec ? std::string() : cwd.string()) + "/" + dir);
}

bool IsFile(const std::string& path) {
  struct stat st {};
  // Follows symbolic links and accepts whatever is not a directory, a pipe for example.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

Result<ConfigFile> FindConfigFile(const std::vector<std::string>& paths) {
  std::string format = "env";
  std::string name = "config";
  std::vector<std::string> dirs;
  for (const auto& path : paths) {
    const size_t slash = path.rfind('/');
    // A bare file name lives in the working directory, as it would for any other program.
    const std::string dir = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    // A file name without "." is all base name.
    const size_t dot = file.rfind('.');
    const std::string base = dot == std::string::npos ? file : file.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
    // The last non-empty name and extension win, while every path adds its directory.
    // "conf/app.yaml" followed by "/etc/app/" searches both directories for "app" with format
    // "yaml".
    if (!base.empty()) name = base;
    if (!ext.empty()) format = ext;
    const std::string abs = Absolute(dir);
    if (std::find(dirs.begin(), dirs.end(), abs) == dirs.end()) dirs.push_back(abs);
  }

  std::string found;
  for (const auto& dir : dirs) {
    // The root is special-cased to avoid a doubled slash.
    const std::string prefix = (dir == "/" ? "" : dir) + "/" + name;
    for (const char* ext : kSearchExtensions) {
      if (IsFile(prefix + "." + ext)) {
        found = prefix + "." + ext;
        break;
      }
    }
    // The bare name is tried only after all extensions in this directory, but before the next
    // directory.
    if (found.empty() && IsFile(prefix)) found = prefix;
    if (!found.empty()) break;
  }
  if (found.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < dirs.size(); ++i) list += (i ? " " : "") + util::text::Quote(dirs[i]);
    list += "]";
    return errors::Errorf("Config File {} Not Found in {}", util::text::Quote(name), list);
  }
  return ConfigFile{found, format};
}

}  // namespace ostrel::app::config
