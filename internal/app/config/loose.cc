/*
 * Holds the part of the loose decoder that needs no templates: parsers from text to numbers and
 * booleans, and decoders for the scalar kinds, which the header's Decode picks by the type of the
 * field. A decoder branches on the kind of the tree value and, unless the field is itself text,
 * hands text to a parser. Parsers return failures as a Result; decoders append them to errs and
 * leave out as it was. DecodeOptional and others detect failure by errs growing, so a decoder must
 * not fail without adding an error.
 */
#include "internal/app/config/loose.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ostrel::app::config::loose {
namespace {

Error SyntaxError(std::string_view fn, std::string_view s) {
  return errors::Errorf("strconv.{}: parsing \"{}\": invalid syntax", fn, s);
}
Error RangeError(std::string_view fn, std::string_view s) {
  return errors::Errorf("strconv.{}: parsing \"{}\": value out of range", fn, s);
}

// The digits of an unsigned number with Go's base-0 prefixes; underscores are allowed between
// digits only after a prefix, as strconv takes them.
Result<uint64_t> ParseDigits(std::string_view fn, std::string_view full, std::string_view s,
                             int bits) {
  if (s.empty()) return SyntaxError(fn, full);
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so 0X1F reads like 0x1F. A leading 0 without such a
    // letter means octal: 017 is 15, and 08 fails because 8 is no octal digit. A lone 0 stays
    // decimal.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) {
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
    }
  }
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // 0x1_0 gives 16, but 1_000 fails for want of a prefix.
      if (!prefixed || i == 0 || i + 1 == s.size() || s[i + 1] == '_') return SyntaxError(fn, full);
      continue;
    }
    digits += s[i];
  }
  if (digits.empty()) return SyntaxError(fn, full);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // Tested before the range: on overflow from_chars still moves end past all matching digits, so a
  // long number with a stray letter is a syntax error and one of digits alone a range error. A
  // minus sign stops here too, as from_chars takes none for unsigned types.
  if (end != digits.data() + digits.size()) return SyntaxError(fn, full);
  if (ec == std::errc::result_out_of_range) return RangeError(fn, full);
  if (ec != std::errc()) return SyntaxError(fn, full);
  // A shift by 64 would be undefined, and from_chars has already bounded 64-bit values. With bits
  // 8, 255 passes and 256 fails.
  if (bits < 64 && value >= (uint64_t{1} << bits)) return RangeError(fn, full);
  return value;
}

// Text given for a list: its pieces between commas; empty text is an empty list.
util::json::List SplitAtCommas(const std::string& s) {
  util::json::List out;
  size_t start = 0;
  while (!s.empty()) {
    const size_t comma = s.find(',', start);
    // Without a further comma the count runs past the end and substr clamps it. Spaces are kept
    // and a trailing comma adds an empty piece: "a, b," gives "a", " b" and "".
    out.emplace_back(s.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int bits) {
  return ParseDigits("ParseUint", s, s, bits);
}

Result<int64_t> ParseInt(std::string_view s, int bits) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  auto u = ParseDigits("ParseInt", s, body, 64);
  if (!u.ok()) {
    // ParseDigits names ParseInt already; a range error of the magnitude stays a range error.
    return u.error();
  }
  // bits must be 1 to 64. For 8 bits the limit is 128, so 128 fails but -128 passes. Negating in
  // unsigned arithmetic below forms even the lowest int64_t without signed overflow.
  const uint64_t limit = uint64_t{1} << (bits - 1);
  if (!negative && *u >= limit) return RangeError("ParseInt", s);
  if (negative && *u > limit) return RangeError("ParseInt", s);
  return negative ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

Result<double> ParseFloat(std::string_view s) {
  const std::string text(s);
  const std::string lower = util::text::AsciiLower(text);
  std::string_view l = lower;
  if (!l.empty() && (l[0] == '+' || l[0] == '-')) l.remove_prefix(1);
  // Matched before the character filter, which would refuse these letters.
  if (l == "inf" || l == "infinity" || l == "nan") {
    return std::strtod(text.c_str(), nullptr);
  }
  // Plain decimal or exponent forms only (no hex floats, no spaces).
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return SyntaxError("ParseFloat", s);
    }
  }
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // For empty text end equals the text's end, so emptiness needs its own test. 1.5.2 and 1e pass
  // the filter and are caught by end.
  if (text.empty() || end != text.c_str() + text.size()) return SyntaxError("ParseFloat", s);
  // ERANGE can also mean a result too small to represent, which is accepted: 1e400 fails, 1e-400
  // does not.
  if (errno == ERANGE && std::isinf(d)) return RangeError("ParseFloat", s);
  return d;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return SyntaxError("ParseBool", s);
}

std::string NumberText(const util::json::Value& v) {
  // Must come first: is_number_integer is true of unsigned values too, and those above INT64_MAX
  // would turn negative as int64_t.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  const double d = v.get<double>();
  // The bound lies just under 2^63, which keeps the cast defined. 8080.0 becomes "8080".
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
    return std::to_string(static_cast<int64_t>(d));
  }
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  std::string text = fmt::format("{}", d);
  if (text.find('e') == std::string::npos) return text;
  // Plain digits, as a 'f' format with the shortest precision would give them.
  for (int precision = 1; precision < 400; ++precision) {
    // Takes the first precision that reads back as the same double: 1e-07 becomes 0.0000001.
    std::string fixed = fmt::format("{:.{}f}", d, precision);
    if (std::strtod(fixed.c_str(), nullptr) == d) return fixed;
  }
  return text;
}

std::string KindName(const util::json::Value& v) {
  switch (v.type()) {
    case util::json::Value::value_t::null:
      return "<nil>";
    case util::json::Value::value_t::boolean:
      return "bool";
    case util::json::Value::value_t::string:
      return "string";
    case util::json::Value::value_t::number_integer:
      return "int";
    case util::json::Value::value_t::number_unsigned:
      return "uint64";
    case util::json::Value::value_t::number_float:
      return "float64";
    case util::json::Value::value_t::array:
      return "[]interface {}";
    case util::json::Value::value_t::object:
      return "map[string]interface {}";
    default:
      return "interface {}";
  }
}

namespace detail {

void AddUnconvertible(const util::json::Value& v, const std::string& name, std::string_view type,
                      std::vector<std::string>& errs) {
  errs.push_back("'" + name + "' expected type '" + std::string(type) +
                 "', got unconvertible type '" + KindName(v) + "'");
}

void DecodeBool(const util::json::Value& v, bool& out, const std::string& name,
                std::vector<std::string>& errs) {
  if (v.is_boolean()) {
    out = v.get<bool>();
  } else if (v.is_number()) {
    out = v.get<double>() != 0;
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // Empty text counts as false here, whereas ParseBool would refuse it.
    if (s.empty()) {
      out = false;
      return;
    }
    auto r = ParseBool(s);
    if (!r.ok()) return errs.push_back("cannot parse '" + name + "' as bool: " + r.error().Text());
    out = *r;
  } else {
    AddUnconvertible(v, name, "bool", errs);
  }
}

void DecodeFloat(const util::json::Value& v, double& out, const std::string& name,
                 std::vector<std::string>& errs) {
  if (v.is_boolean()) {
    out = v.get<bool>() ? 1 : 0;
  } else if (v.is_number()) {
    out = v.get<double>();
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) {
      out = 0;
      return;
    }
    auto r = ParseFloat(s);
    if (!r.ok()) return errs.push_back("cannot parse '" + name + "' as float: " + r.error().Text());
    out = *r;
  } else {
    AddUnconvertible(v, name, "float64", errs);
  }
}

void DecodeString(const util::json::Value& v, std::string& out, const std::string& name,
                  std::vector<std::string>& errs) {
  if (v.is_string()) {
    out = v.get<std::string>();
  } else if (v.is_boolean()) {
    // These are forms that ParseBool reads back as the same boolean.
    out = v.get<bool>() ? "1" : "0";
  } else if (v.is_number()) {
    out = NumberText(v);
  } else {
    AddUnconvertible(v, name, "string", errs);
  }
}

std::optional<util::json::List> ListElements(const util::json::Value& v, const std::string& name,
                                             std::vector<std::string>& errs) {
  if (v.is_array()) return v.get<util::json::List>();
  if (v.is_string()) return SplitAtCommas(v.get_ref<const std::string&>());
  if (v.is_object()) {
    // An empty list makes DecodeList clear the field, while nullopt below makes it keep the old
    // elements.
    if (v.empty()) return util::json::List{};
    errs.push_back("'" + name + "': source data must be an array or slice, got map");
    return std::nullopt;
  }
  return util::json::List{v};
}

}  // namespace detail

}  // namespace ostrel::app::config::loose
