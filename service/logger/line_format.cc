/*
 * Turns a log entry into a text or JSON line and writes bytes to a file descriptor in full.
 * FormatText and FormatJSON share the time format, the level names and the renaming of clashing
 * fields, but differ in member order and quoting. No state is kept between calls.
 */
#include "service/logger/line_format.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "service/util/json/json.h"

namespace ostrel::logger {
namespace {

// Go's Entry data may not overwrite time, level and msg: such fields move to "fields.<key>".
std::map<std::string, std::string> WithoutClashes(
    const std::map<std::string, std::string>& fields) {
  std::map<std::string, std::string> out = fields;
  for (const char* key : {"time", "msg", "level"}) {
    if (auto it = out.find(key); it != out.end()) {
      // Moved out before erase, which destroys the node holding it. A field "msg" comes out as
      // "fields.msg".
      std::string value = std::move(it->second);
      out.erase(it);
      out[std::string("fields.") + key] = std::move(value);
    }
  }
  return out;
}

void AppendKeyValue(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  if (NeedsQuoting(value)) {
    out += Quote(value);
  } else {
    out += value;
  }
}

}  // namespace

std::string_view LevelName(uint32_t level) {
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning",
                                                "info",  "debug", "trace"};
  return level < std::size(kNames) ? kNames[level] : "unknown";
}

std::string FormatTime(util::clock::TimePoint t) {
  // floor rounds towards the past, so half a second before the epoch gives -1, not 0.
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 121 and 11 stand for December 2021.
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long offset_min = tm.tm_gmtoff / 60;
  if (offset_min == 0) {
    out += 'Z';
  } else {
    // The sign is split off so that division and remainder work on a positive number: -210 minutes
    // becomes "-03:30".
    const long abs_min = offset_min < 0 ? -offset_min : offset_min;
    out += fmt::format("{}{:02d}:{:02d}", offset_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
  }
  return out;
}

bool NeedsQuoting(std::string_view s) {
  for (const char ch : s) {
    // Plain ranges do not depend on the locale, and the bytes of non-ASCII characters match none
    // of them, so such text is quoted.
    const bool bare = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' ||
                      ch == '/' || ch == '@' || ch == '^' || ch == '+';
    if (!bare) return true;
  }
  return false;
}

std::string FormatText(util::clock::TimePoint t, uint32_t level, std::string_view message,
                       const std::map<std::string, std::string>& fields) {
  std::string out;
  AppendKeyValue(out, "time", FormatTime(t));
  AppendKeyValue(out, "level", LevelName(level));
  // An empty message is left out here, whereas FormatJSON writes it as an empty string.
  if (!message.empty()) AppendKeyValue(out, "msg", message);
  for (const auto& [key, value] : WithoutClashes(fields)) AppendKeyValue(out, key, value);
  out += '\n';
  return out;
}

std::string FormatJSON(util::clock::TimePoint t, uint32_t level, std::string_view message,
                       const std::map<std::string, std::string>& fields) {
  std::map<std::string, std::string> members = WithoutClashes(fields);
  // WithoutClashes has freed these three keys, so the assignments replace no field.
  members["time"] = FormatTime(t);
  members["level"] = std::string(LevelName(level));
  members["msg"] = std::string(message);
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ',';
    util::json::AppendQuoted(out, key);
    out += ':';
    util::json::AppendQuoted(out, value);
  }
  out += "}\n";
  return out;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Go's system error texts start in lower case ("no such file or directory").
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    // A second capital marks an abbreviation: "RPC struct is bad" stays, while "Permission denied"
    // is lowered.
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error WriteAll(int fd, std::string_view data, std::string_view name) {
  // Empty data succeeds without a write. After an error, the part already written stays in the
  // file.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Errorf("write {}: {}", name, ErrnoText(errno));
    }
    // Drops what was taken: if 4 of 10 bytes went out, the next pass writes the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace ostrel::logger
