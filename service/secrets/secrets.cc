/*
 * Replaces {{secrets.NAME}} references inside a JSON value by what a Source finds in its directory
 * or environment. Resolve walks lists and maps through ResolveIn down to their strings, and
 * ResolveString asks Source::Lookup for each name and collects the values used. Source::Open
 * settles on one of the two places, so a Source with a directory never consults the environment.
 * The first failing reference stops the walk, with earlier strings already replaced.
 */
#include "service/secrets/secrets.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "service/util/file/file.h"

namespace ostrel::secrets {
namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";
constexpr std::string_view kNamespace = "secrets.";

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The secret's name when body (the text between the braces) is a reference, else nullopt. A name
// that no secret can have is still a reference: it must not fall back to a variable.
std::optional<std::string> ReferencedName(std::string_view body) {
  body = TrimSpaces(body);
  if (body.substr(0, kNamespace.size()) != kNamespace) return std::nullopt;
  return std::string(body.substr(kNamespace.size()));
}

// Builds the new text in out and assigns it at the end, so s is untouched on an error, and a
// secret whose value itself holds {{secrets.X}} is not expanded again. from marks where the text
// not yet copied begins.
Error ResolveString(const Source& source, std::string& s, Values& resolved) {
  std::string out;
  size_t from = 0;
  bool changed = false;
  for (size_t open = s.find(kOpen); open != std::string::npos; open = s.find(kOpen, open + 1)) {
    const size_t close = s.find(kClose, open + kOpen.size());
    if (close == std::string::npos) break;
    const std::optional<std::string> name =
        ReferencedName(std::string_view(s).substr(open + kOpen.size(), close - open - 2));
    // The search resumes one character on: in "{{{secrets.A}}" the braces at 0 give the body
    // "{secrets.A", those at 1 the reference.
    if (!name) continue;
    auto value = source.Lookup(*name);
    if (!value.ok()) return value.error();
    if (!*value) return errors::Errorf("secret \"{}\" is not defined", *name);
    out.append(s, from, open - from);
    out += **value;
    // An empty string is left out, since as text to mask it would match everywhere; a value used
    // twice is listed once.
    if (!(*value)->empty() &&
        std::find(resolved.begin(), resolved.end(), **value) == resolved.end()) {
      resolved.push_back(**value);
    }
    from = close + kClose.size();
    // The loop searches from open + 1, so this makes it go on exactly at from, where an adjacent
    // reference may start.
    open = from - 1;
    changed = true;
  }
  if (changed) s = out + s.substr(from);
  return {};
}

Error ResolveIn(const Source& source, util::json::Value& value, Values& resolved) {
  if (value.is_string()) return ResolveString(source, value.get_ref<std::string&>(), resolved);
  if (value.is_object() || value.is_array()) {
    for (auto& member : value) {
      if (Error err = ResolveIn(source, member, resolved)) return err;
    }
  }
  return {};
}

}  // namespace

bool ValidName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         std::all_of(name.begin(), name.end(), NameChar);
}

Result<Source> Source::Open(std::string dir, std::string envPrefix) {
  Source source;
  if (!dir.empty()) {
    // Opening the directory only tests that it can be read; the listing is closed on return, and
    // Lookup goes to the files by name.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
    if (listing == nullptr) {
      return errors::Errorf("Secrets.Dir {}: {}", dir, util::file::SystemErrorText(errno));
    }
    source.dir_ = std::move(dir);
    return source;
  }
  source.envPrefix_ = std::move(envPrefix);
  return source;
}

Result<std::optional<std::string>> Source::Lookup(const std::string& name) const {
  if (!ValidName(name)) return std::optional<std::string>();
  if (!dir_.empty()) {
    auto text = util::file::ReadFile(dir_ + "/" + name);
    if (!text.ok()) {
      const auto* failure = text.error().As<util::file::ReadError>();
      // Only a file missing at open counts as undefined; a denied permission or a failed read is
      // an error.
      if (failure != nullptr && failure->Op == "open" && failure->Errno == ENOENT) {
        return std::optional<std::string>();
      }
      return errors::Errorf("secret \"{}\": {}", name, text.error().Text());
    }
    if (!text->empty() && text->back() == '\n') text->pop_back();
    return std::optional<std::string>(std::move(*text));
  }
  if (envPrefix_.empty()) return std::optional<std::string>();
  const char* value = std::getenv((envPrefix_ + name).c_str());
  if (value == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(value);
}

Error Resolve(const Source& source, util::json::Value& value, Values& resolved) {
  if (!source.configured()) return {};
  return ResolveIn(source, value, resolved);
}

}  // namespace ostrel::secrets
