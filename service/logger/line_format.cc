#include "service/logger/line_format.h"

#include <fmt/format.h>

#include <cstring>
#include <ctime>

#include "service/util/json/json.h"

namespace ostrel::logger {
namespace {

// Go's utf8.DecodeRune: the code point and its length, or length 0 for an invalid sequence.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = at(0);
  const size_t left = s.size() - i;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && at(k) >= lo && at(k) <= hi;
  };
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {((c & 0x1Fu) << 6) | (at(1) & 0x3Fu), 2};
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {((c & 0x0Fu) << 12) | ((at(1) & 0x3Fu) << 6) | (at(2) & 0x3Fu), 3};
    }
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {
          ((c & 0x07u) << 18) | ((at(1) & 0x3Fu) << 12) | ((at(2) & 0x3Fu) << 6) | (at(3) & 0x3Fu),
          4};
    }
  }
  return {0xFFFD, 0};
}

// Go's unicode.IsPrint: graphic characters and the ASCII space. Controls, the other spaces and
// separators, format characters, private use and noncharacters are not printable. Code points
// not yet assigned are taken as printable (no Unicode tables here); they do not occur in practice.
bool IsPrint(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kNotPrintable[] = {
      {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
      {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
      {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;
  for (const Range& range : kNotPrintable) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

// Go's Entry data may not overwrite time, level and msg: such fields move to "fields.<key>".
std::map<std::string, std::string> WithoutClashes(
    const std::map<std::string, std::string>& fields) {
  std::map<std::string, std::string> out = fields;
  for (const char* key : {"time", "msg", "level"}) {
    if (auto it = out.find(key); it != out.end()) {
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

std::string FormatTime(clock::TimePoint t) {
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long offset_min = tm.tm_gmtoff / 60;
  if (offset_min == 0) {
    out += 'Z';
  } else {
    const long abs_min = offset_min < 0 ? -offset_min : offset_min;
    out += fmt::format("{}{:02d}:{:02d}", offset_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
  }
  return out;
}

bool NeedsQuoting(std::string_view s) {
  for (const char ch : s) {
    const bool bare = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' ||
                      ch == '/' || ch == '@' || ch == '^' || ch == '+';
    if (!bare) return true;
  }
  return false;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto [r, width] = DecodeRune(s, i);
    if (width == 0) {  // invalid UTF-8: the byte itself
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out += kHex[r >> 4];
            out += kHex[r & 0xF];
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
          }
      }
    }
    i += width;
  }
  out += '"';
  return out;
}

std::string FormatText(clock::TimePoint t, uint32_t level, std::string_view message,
                       const std::map<std::string, std::string>& fields) {
  std::string out;
  AppendKeyValue(out, "time", FormatTime(t));
  AppendKeyValue(out, "level", LevelName(level));
  if (!message.empty()) AppendKeyValue(out, "msg", message);
  for (const auto& [key, value] : WithoutClashes(fields)) AppendKeyValue(out, key, value);
  out += '\n';
  return out;
}

std::string FormatJSON(clock::TimePoint t, uint32_t level, std::string_view message,
                       const std::map<std::string, std::string>& fields) {
  std::map<std::string, std::string> members = WithoutClashes(fields);
  members["time"] = FormatTime(t);
  members["level"] = std::string(LevelName(level));
  members["msg"] = std::string(message);
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ',';
    json::AppendQuoted(out, key);
    out += ':';
    json::AppendQuoted(out, value);
  }
  out += "}\n";
  return out;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Go's system error texts start in lower case ("no such file or directory").
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace ostrel::logger
