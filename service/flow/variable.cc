/*
 * Finds the value at a dotted path by scanning JSON text in place, then renders it as text or as a
 * typed value. LookupPath moves one Scanner forward through the document, component by component:
 * the Select functions leave it at the start of the chosen value, and values passed over are
 * skipped undecoded. The value reached is copied into a LookupResult, whose raw text remains the
 * source for integers and nested JSON.
 */
#include "service/flow/variable.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "service/util/text/utf8.h"

namespace ostrel::flow {
namespace {

// A forward-only reader over JSON text. Every Skip* returns false on malformed input, which the
// lookup reports as "not found".
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (p_ < s_.size() &&
           (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) {
      ++p_;
    }
  }
  bool AtEnd() const { return p_ >= s_.size(); }
  char Peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
  bool Consume(char c) {
    SkipSpace();
    if (Peek() != c) return false;
    ++p_;
    return true;
  }
  size_t pos() const { return p_; }

  // Skips a string starting at the quote; sets escaped when it holds a backslash.
  bool SkipString(bool* escaped) {
    if (Peek() != '"') return false;
    ++p_;
    *escaped = false;
    while (p_ < s_.size()) {
      const char* start = s_.data() + p_;
      const void* hit = std::memchr(start, '"', s_.size() - p_);
      if (hit == nullptr) return false;
      const size_t q = p_ + static_cast<size_t>(static_cast<const char*>(hit) - start);
      // With no backslash before it, this quote ends the string. Otherwise it may be an escaped
      // one, so the walk below starts again from the same position.
      if (std::memchr(start, '\\', q - p_) == nullptr) {
        p_ = q + 1;
        return true;
      }
      // Slow path: walk escapes one by one.
      *escaped = true;
      while (p_ < s_.size()) {
        const char c = s_[p_];
        if (c == '\\') {
          // Steps over the backslash and the character it escapes, so an escaped quote cannot end
          // the string. After a trailing backslash p_ passes the end, the loop stops and the
          // result is false.
          p_ += 2;
        } else if (c == '"') {
          ++p_;
          return true;
        } else {
          ++p_;
        }
      }
      return false;
    }
    return false;
  }

  // Skips any value, nested ones by bracket depth.
  bool SkipValue() {
    SkipSpace();
    const char c = Peek();
    if (c == '"') {
      bool escaped;
      return SkipString(&escaped);
    }
    if (c == '{' || c == '[') {
      int depth = 0;
      while (p_ < s_.size()) {
        const char d = s_[p_];
        // Strings are skipped whole, so brackets inside them do not change the depth: in {"a":"}"}
        // only the last brace brings it to 0.
        if (d == '"') {
          bool escaped;
          if (!SkipString(&escaped)) return false;
          continue;
        }
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) {
            ++p_;
            return true;
          }
        }
        ++p_;
      }
      return false;
    }
    // Literal or number: up to the next delimiter.
    const size_t start = p_;
    while (p_ < s_.size()) {
      const char d = s_[p_];
      if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\t' || d == '\n' || d == '\r')
        break;
      ++p_;
    }
    return p_ > start;
  }

 private:
  std::string_view s_;
  size_t p_ = 0;
};

bool Hex4(std::string_view s, size_t i, uint32_t* out) {
  if (i + 4 > s.size()) return false;
  uint32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  *out = v;
  return true;
}

// Decodes the body of a JSON string (without its quotes). Lone surrogates become U+FFFD.
std::string DecodeStringBody(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c != '\\' || i + 1 >= body.size()) {
      out += c;
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp;
        if (!Hex4(body, i + 1, &cp)) {
          out += e;
          break;
        }
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          uint32_t lo;
          if (i + 2 < body.size() && body[i + 1] == '\\' && body[i + 2] == 'u' &&
              Hex4(body, i + 3, &lo) && lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        util::text::AppendUtf8(out, cp);
        break;
      }
      default:
        out += e;
        break;  // \" \\ \/
    }
  }
  return out;
}

// Compares the JSON string token (quotes included) with key.
bool KeyMatches(std::string_view token, bool escaped, std::string_view key) {
  // SkipString has accepted the token, so both quotes are there. Only keys with escapes are
  // decoded; the others are compared in place, without an allocation.
  const std::string_view body = token.substr(1, token.size() - 2);
  if (!escaped) return body == key;
  return DecodeStringBody(body) == key;
}

bool IsIndex(std::string_view c, size_t* index) {
  if (c.empty()) return false;
  size_t v = 0;
  for (const char ch : c) {
    if (ch < '0' || ch > '9') return false;
    // Stops before v * 10 + 9 could exceed SIZE_MAX, so a huge index is rejected instead of
    // wrapping round to a small one.
    if (v > (SIZE_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<size_t>(ch - '0');
  }
  *index = v;
  return true;
}

// Moves sc onto the member of the object at sc whose key is component. False when absent.
bool SelectMember(Scanner& sc, std::string_view doc, std::string_view component) {
  if (!sc.Consume('{')) return false;
  sc.SkipSpace();
  if (sc.Peek() == '}') return false;
  while (true) {
    sc.SkipSpace();
    const size_t kstart = sc.pos();
    bool escaped;
    if (!sc.SkipString(&escaped)) return false;
    const std::string_view token = doc.substr(kstart, sc.pos() - kstart);
    if (!sc.Consume(':')) return false;
    // The first matching key wins, so {"a":1,"a":2} gives 1. The scanner is left at the start of
    // the value.
    if (KeyMatches(token, escaped, component)) {
      sc.SkipSpace();
      return true;
    }
    if (!sc.SkipValue()) return false;
    sc.SkipSpace();
    if (sc.Consume(',')) continue;
    return false;  // '}' or malformed
  }
}

// Skips index values and their commas: for index 1 of [10,20,30] it passes 10 and stops at 20. An
// index past the end fails because no comma follows the last element.
bool SelectElement(Scanner& sc, size_t index) {
  if (!sc.Consume('[')) return false;
  sc.SkipSpace();
  if (sc.Peek() == ']') return false;
  for (size_t i = 0;; ++i) {
    sc.SkipSpace();
    if (i == index) return true;
    if (!sc.SkipValue()) return false;
    if (!sc.Consume(',')) return false;
  }
}

// Takes an optional minus and at least one digit, so "1.0", "1e3" and "-" are false. NumberValue
// and TextForm use it to decide when the digits of raw can be kept.
bool IsIntegerLiteral(std::string_view raw) {
  size_t i = 0;
  if (i < raw.size() && raw[i] == '-') ++i;
  if (i == raw.size()) return false;
  for (; i < raw.size(); ++i) {
    if (raw[i] < '0' || raw[i] > '9') return false;
  }
  return true;
}

// A number's typed form: the double, unless it is an integer literal beyond what a double holds
// exactly (2^53) that fits 64 bits, which keeps its digits.
util::json::Value NumberValue(const std::string& raw, double num) {
  constexpr double kExactDoubles = 9007199254740992.0;  // 2^53
  // For example, 9007199254740993 reads as the double 9007199254740992, which is not below the
  // limit, so the digits are parsed again as an integer.
  if (std::fabs(num) < kExactDoubles || !IsIntegerLiteral(raw)) return num;
  const char* end = raw.data() + raw.size();
  if (raw.front() == '-') {
    int64_t i = 0;
    if (auto [p, ec] = std::from_chars(raw.data(), end, i); ec == std::errc() && p == end) {
      return util::json::IntegerValue(i);
    }
  } else {
    // The unsigned type takes literals up to 18446744073709551615; larger ones fall through to the
    // double.
    uint64_t u = 0;
    if (auto [p, ec] = std::from_chars(raw.data(), end, u); ec == std::errc() && p == end) {
      return util::json::IntegerValue(u);
    }
  }
  return num;
}

}  // namespace

std::string FormatPlainDecimal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Shortest round-trip digits in scientific form, then placed without an exponent.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "0";
  std::string_view s(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const size_t epos = s.find('e');
  // For example, 1234.5 is written as 1.2345e+03: digits becomes "12345", exp is 3, and the
  // decimal point goes after four digits.
  std::string digits;
  for (const char c : s.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = s.substr(epos + 1);
  // std::from_chars accepts no leading plus sign, which std::to_chars writes for exponents that
  // are not negative.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (digits == "0") return out + "0";
  // The value is 0.digits * 10^(exp+1).
  const int point = exp + 1;
  // For 1e-7 the digits are "1" and point is -6, so six zeros go between the decimal point and the
  // digit.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string LookupResult::TextForm() const {
  switch (kind) {
    case Kind::Null:
      return "";
    case Kind::False:
      return "false";
    case Kind::True:
      return "true";
    case Kind::Number:
      // An integer literal is printed from raw because num may have rounded it. Other forms are
      // normalized: 1.50 gives "1.5" and 1e3 gives "1000".
      return IsIntegerLiteral(raw) ? raw : FormatPlainDecimal(num);
    case Kind::String:
      return str;
    case Kind::JSON:
      return raw;
  }
  return "";
}

util::json::Value LookupResult::TypedForm() const {
  switch (kind) {
    case Kind::Null:
      return nullptr;
    case Kind::False:
      return false;
    case Kind::True:
      return true;
    case Kind::Number:
      return NumberValue(raw, num);
    case Kind::String:
      return str;
    case Kind::JSON: {
      util::json::Value v;
      if (util::json::Unmarshal(raw, v)) return nullptr;  // raw came from a valid document
      return v;
    }
  }
  return nullptr;
}

LookupResult LookupResult::FromString(std::string text) {
  LookupResult r;
  r.kind = Kind::String;
  // The text must be quoted into raw before the next line moves it into str.
  util::json::AppendQuoted(r.raw, text);
  r.str = std::move(text);
  return r;
}

// With {"a":[0,{"b":7}]} and the path a.1.b, the scanner stops at the list, then at the inner
// object, then at 7, which is returned as a Number with raw "7". At least one component must
// select something, so a document that is a bare number or string yields nothing.
std::optional<LookupResult> LookupPath(std::string_view document, std::string_view path) {
  Scanner sc(document);
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    const std::string_view component =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    sc.SkipSpace();
    bool selected = false;
    size_t index;
    // Digits act as an index only on a list; on an object the component "0" is an ordinary key.
    if (sc.Peek() == '{') {
      selected = SelectMember(sc, document, component);
    } else if (sc.Peek() == '[' && IsIndex(component, &index)) {
      selected = SelectElement(sc, index);
    }
    if (!selected) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }

  sc.SkipSpace();
  const size_t vstart = sc.pos();
  const char c = sc.Peek();
  if (!sc.SkipValue()) return std::nullopt;
  LookupResult r;
  r.raw = std::string(document.substr(vstart, sc.pos() - vstart));
  if (c == '"') {
    r.kind = Kind::String;
    std::string_view body = std::string_view(r.raw).substr(1, r.raw.size() - 2);
    r.str = body.find('\\') == std::string_view::npos ? std::string(body) : DecodeStringBody(body);
  } else if (c == '{' || c == '[') {
    r.kind = Kind::JSON;
  } else if (r.raw == "null") {
    r.kind = Kind::Null;
  } else if (r.raw == "true") {
    r.kind = Kind::True;
  } else if (r.raw == "false") {
    r.kind = Kind::False;
  } else {
    double d = 0;
    auto [p, ec] = std::from_chars(r.raw.data(), r.raw.data() + r.raw.size(), d);
    if (ec == std::errc::result_out_of_range) {
      d = std::strtod(r.raw.c_str(), nullptr);  // overflow gives ±Inf, underflow 0
    } else if (ec != std::errc() || p != r.raw.data() + r.raw.size()) {
      // Any other literal must be a number from end to end, so 12x counts as not found.
      return std::nullopt;
    }
    r.kind = Kind::Number;
    r.num = d;
  }
  return r;
}

}  // namespace ostrel::flow
