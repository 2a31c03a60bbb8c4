#include "service/util/json/json.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "service/util/text/utf8.h"

namespace ostrel::json {
namespace {

// Shortest round-trip digits of |d| (d finite, non-zero) and the decimal exponent of the first
// digit: d = 0.DIGITS * 10^(exp+1).
struct Decimal {
  std::string digits;
  int exp = 0;
};

Decimal ShortestDecimal(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = s.find('e');
  Decimal out;
  for (char c : s.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  out.exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

// Positional form of a decimal: no exponent.
void AppendPositional(std::string& out, const Decimal& dec) {
  const int n = static_cast<int>(dec.digits.size());
  if (dec.exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dec.exp - 1), '0');
    out += dec.digits;
  } else if (dec.exp + 1 >= n) {
    out += dec.digits;
    out.append(static_cast<size_t>(dec.exp + 1 - n), '0');
  } else {
    out.append(dec.digits, 0, static_cast<size_t>(dec.exp + 1));
    out += '.';
    out.append(dec.digits, static_cast<size_t>(dec.exp + 1));
  }
}

// d.ddde±XX with at least min_exp_digits exponent digits.
void AppendExponent(std::string& out, const Decimal& dec, int min_exp_digits) {
  out += dec.digits[0];
  if (dec.digits.size() > 1) {
    out += '.';
    out.append(dec.digits, 1);
  }
  out += 'e';
  out += dec.exp < 0 ? '-' : '+';
  std::string e = std::to_string(std::abs(dec.exp));
  if (static_cast<int>(e.size()) < min_exp_digits) {
    e.insert(0, static_cast<size_t>(min_exp_digits) - e.size(), '0');
  }
  out += e;
}

void AppendHex4(std::string& out, unsigned v) {
  static const char* kHex = "0123456789abcdef";
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// Numbers read from text become doubles, as the engine promises.
void NumbersToDoubles(Value& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_array()) {
    for (auto& e : v) NumbersToDoubles(e);
  } else if (v.is_object()) {
    for (auto& [k, e] : v.items()) NumbersToDoubles(e);
  }
}

void AppendPrintForm(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      out += "<nil>";
      break;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Value::value_t::number_float:
      out += FormatFloatG(v.get<double>());
      break;
    case Value::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendPrintForm(out, e);
      }
      out += ']';
      break;
    }
    case Value::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendPrintForm(out, e);
      }
      out += ']';
      break;
    }
    default:
      out += "<nil>";
      break;
  }
}

}  // namespace

namespace detail {

bool KeyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      if (v.is_number()) {
        std::string text = "number";
        if (v.is_number_float()) {
          std::string n;
          if (!AppendDouble(n, v.get<double>())) text += " " + n;
        } else {
          text += " " + v.dump();
        }
        return text;
      }
      return "value";
  }
}

void Writer::Newline() {
  if (indent_.empty()) return;
  out_ += '\n';
  for (int i = 0; i < depth_; ++i) out_ += indent_;
}

Error Writer::Write(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      out_ += "null";
      return {};
    case Value::value_t::boolean:
      out_ += v.get<bool>() ? "true" : "false";
      return {};
    case Value::value_t::number_integer:
      out_ += std::to_string(v.get<int64_t>());
      return {};
    case Value::value_t::number_unsigned:
      out_ += std::to_string(v.get<uint64_t>());
      return {};
    case Value::value_t::number_float:
      return AppendDouble(out_, v.get<double>());
    case Value::value_t::string:
      AppendQuoted(out_, v.get_ref<const std::string&>());
      return {};
    case Value::value_t::array: {
      out_ += '[';
      ++depth_;
      bool first = true;
      for (const auto& e : v) {
        if (!first) out_ += ',';
        first = false;
        Newline();
        if (Error err = Write(e)) return err;
      }
      --depth_;
      if (!v.empty()) Newline();
      out_ += ']';
      return {};
    }
    case Value::value_t::object: {
      out_ += '{';
      ++depth_;
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out_ += ',';
        first = false;
        Newline();
        AppendQuoted(out_, k);
        out_ += indent_.empty() ? ":" : ": ";
        if (Error err = Write(e)) return err;
      }
      --depth_;
      if (!v.empty()) Newline();
      out_ += '}';
      return {};
    }
    default:
      return Error::Message("json: unsupported type: " + std::string(v.type_name()));
  }
}

}  // namespace detail

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '<':
        case '>':
        case '&':
          AppendHex4(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendHex4(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = text::DecodeRune(s, i).width;
    if (n == 0) {
      out += "\\ufffd";  // invalid UTF-8 becomes the replacement character
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals; they are escaped like HTML characters.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      AppendHex4(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

Error AppendDouble(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
    return Error::Message(std::string("json: unsupported value: ") + buf);
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return {};
  }
  if (d < 0) out += '-';
  const Decimal dec = ShortestDecimal(d);
  const double abs = std::fabs(d);
  if (abs < 1e-6 || abs >= 1e21) {
    AppendExponent(out, dec, 1);
  } else {
    AppendPositional(out, dec);
  }
  return {};
}

std::string FormatFloatG(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::string out;
  if (d < 0) out += '-';
  const Decimal dec = ShortestDecimal(d);
  if (dec.exp < -4 || dec.exp >= 6) {
    AppendExponent(out, dec, 2);
  } else {
    AppendPositional(out, dec);
  }
  return out;
}

std::string PrintForm(const Value& v) {
  std::string out;
  AppendPrintForm(out, v);
  return out;
}

Result<std::string> Marshal(const Value& v) {
  detail::Writer w("");
  if (Error err = w.Write(v)) return err;
  return std::move(w.out());
}

Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent) {
  if (!prefix.empty()) return Error::Message("json: MarshalIndent prefix must be empty");
  detail::Writer w{std::string(indent)};
  if (Error err = w.Write(v)) return err;
  return std::move(w.out());
}

Error Unmarshal(std::string_view text, Value& out) {
  try {
    out = Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    return Error::Message(e.what());
  }
  NumbersToDoubles(out);
  return {};
}

}  // namespace ostrel::json
