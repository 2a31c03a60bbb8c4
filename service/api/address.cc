/*
 * Builds request URLs from services, paths and parameters, and examines header names and content
 * types. FillPath sends each value through EscapeSegment, while JoinURL hands its parameters to
 * EncodeParams, which runs names and values through QueryEscape. Both escapers share IsUnreserved
 * and AppendEscaped but differ on a space: %20 in a path, + in a query. JoinURL copies host and
 * path as given, so ids must be escaped before they reach it. No state is kept between calls.
 */
#include "service/api/address.h"

#include <array>

#include "service/util/text/hex.h"
#include "service/util/text/strings.h"

namespace ostrel::api {
namespace {

// Compares ASCII ranges directly, so the locale has no say and bytes from 0x80 up are false.
bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsUnreserved(unsigned char c) {
  return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  util::text::AppendHex(out, c, 2, util::text::HexCase::kUpper);
}

// The characters of an HTTP token (RFC 7230), the only ones a header name may hold.
bool IsTokenChar(unsigned char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// The UTF-8 encodings of the Unicode white space characters above ASCII.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
};
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white space character that starts (front) or ends (!front) s; 0 if none.
size_t SpaceLength(std::string_view s, bool front) {
  // Empty text must yield 0 here: front() and back() need a character, and TrimSpace's loops stop
  // on 0.
  if (s.empty()) return 0;
  if (IsAsciiSpace(front ? s.front() : s.back())) return 1;
  // Whole encodings are compared, so trimming never splits a character: a final "à" (C3 A0) stays,
  // although A0 also ends the no-break space C2 A0.
  auto matches = [&](std::string_view w) { return front ? s.starts_with(w) : s.ends_with(w); };
  for (std::string_view w : kWideSpaces) {
    if (matches(w)) return w.size();
  }
  return matches(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

}  // namespace

std::string_view DefaultEndpoint(Service service) {
  switch (service) {
    case Service::kCore:
      return "core:9000";
    case Service::kDriver:
      return "driver:9000";
    case Service::kExt:
      return "ext:9000";
    case Service::kEvent:
      return "event:9000";
    case Service::kWarning:
      return "warning:9000";
    case Service::kGateway:
      return "gateway:9000";
    case Service::kFlow:
      return "flow:9000";
    case Service::kProject:
      return "spm:9000";
    case Service::kDataSource:
      return "ds:9000";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "core:9000";
}

std::string EscapeSegment(std::string_view value) {
  // Dots are unreserved, so the loop below would let both names through unchanged; "..." is no
  // special segment and does pass as it is.
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    switch (c) {
      // Sub-delimiters a path segment may hold as they are.
      case '$':
      case '&':
      case '+':
      case ',':
      case ':':
      case ';':
      case '=':
      case '@':
        out += static_cast<char>(c);
        continue;
      default:
        break;
    }
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string FillPath(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Placeholders left over once the values run out stay as literal "%s", and surplus values are
    // dropped. Inserted text is not scanned again: "/a/%s/b" with "x%s" gives "/a/x%25s/b".
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' &&
        next != values.end()) {
      out += EscapeSegment(*next++);
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string QueryEscape(std::string_view value) {
  std::string out;
  // Worst case: every byte becomes three characters.
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EncodeParams(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    // out is empty only before the first pair, because each pair writes at least "=", even with an
    // empty name and value.
    if (!out.empty()) out += '&';
    out += QueryEscape(name);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

std::string JoinURL(std::string_view scheme, std::string_view host, std::string_view path,
                    const Params& params) {
  std::string out;
  out.reserve(scheme.size() + host.size() + path.size() + 16);
  out.append(scheme).append("://").append(host);
  // An empty path also gets its slash here.
  if (!path.starts_with('/')) out += '/';
  out.append(path);
  if (!params.empty()) out.append("?").append(EncodeParams(params));
  return out;
}

bool IsJSONContentType(std::string_view content_type) {
  std::string media;
  // Without a ";" find returns npos, and substr then takes the whole text.
  for (char c : content_type.substr(0, content_type.find(';'))) media += util::text::AsciiLower(c);
  // Drops the space left before a parameter, as in "application/json ; charset=utf-8", which would
  // otherwise spoil the subtype comparison.
  media = TrimSpace(media);
  const size_t slash = media.find('/');
  if (slash == std::string::npos) return false;
  const std::string_view type = std::string_view(media).substr(0, slash);
  const std::string_view subtype = std::string_view(media).substr(slash + 1);
  if (type != "application" && type != "text") return false;
  return subtype == "json" || subtype.ends_with("+json") || subtype.starts_with("json-");
}

// Text of nothing but spaces is used up by the first loop, and the second then finds nothing to
// remove.
std::string TrimSpace(std::string_view text) {
  while (size_t n = SpaceLength(text, true)) text.remove_prefix(n);
  while (size_t n = SpaceLength(text, false)) text.remove_suffix(n);
  return std::string(text);
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? util::text::AsciiUpper(c) : util::text::AsciiLower(c);
    // The next letter is a capital only after a hyphen, so "ETAG" becomes "Etag".
    upper = c == '-';
  }
  return out;
}

bool IsHeaderName(std::string_view name) {
  // The loop alone would accept an empty name.
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

}  // namespace ostrel::api
