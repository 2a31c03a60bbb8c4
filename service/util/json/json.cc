/*
 * Turns JSON text into a Value, and a Value back into JSON or into a plain print form. Unmarshal
 * feeds the parser's events to a Builder, which hangs each value under the innermost open
 * container; Marshal and MarshalIndent run a detail::Writer over the tree. Integers up to 2^53 in
 * magnitude are parsed into doubles and larger ones stay integers, so the output code handles both
 * kinds. AppendDouble and FormatFloatG both start from ShortestDecimal and differ in when they
 * turn to an exponent. kMaxDepth bounds nesting in reading as in writing.
 */
#include "service/util/json/json.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "service/util/text/hex.h"
#include "service/util/text/utf8.h"

namespace ostrel::util::json {
namespace {

// Shortest round-trip digits of |d| (d finite, non-zero) and the decimal exponent of the first
// digit: d = 0.DIGITS * 10^(exp+1).
struct Decimal {
  // For 1250, digits is "125" and exp is 3: 0.125 * 10^4.
  std::string digits;
  int exp = 0;
};

Decimal ShortestDecimal(double d) {
  char buf[64];
  // The scientific form puts one digit before the point, so 0.00123 gives "1.23e-03": digits
  // "123", and the number after the e is exp, -3, as it stands.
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
  // Three cases by where the point falls: "123" with exp -3 gives 0.00123, "12" with exp 3 gives
  // 1200, and "125" with exp 1 gives 12.5.
  const int n = static_cast<int>(dec.digits.size());
  if (dec.exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dec.exp - 1), '0');
    out += dec.digits;
  } else if (dec.exp + 1 >= n) {
    out += dec.digits;
    out.append(static_cast<size_t>(dec.exp) + 1 - static_cast<size_t>(n), '0');
  } else {
    const size_t point = static_cast<size_t>(dec.exp) + 1;  // within the digits
    out.append(dec.digits, 0, point);
    out += '.';
    out.append(dec.digits, point);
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
  // abs drops the sign already written; padding turns an exponent of -7 into "07" when
  // min_exp_digits is 2 and leaves "7" when it is 1.
  std::string e = std::to_string(std::abs(dec.exp));
  if (static_cast<int>(e.size()) < min_exp_digits) {
    e.insert(0, static_cast<size_t>(min_exp_digits) - e.size(), '0');
  }
  out += e;
}

void AppendHex4(std::string& out, unsigned v) {
  out += "\\u";
  util::text::AppendHex(out, v, 4);
}

// True when i is at most 2^53 in magnitude: a double holds every such integer and prints it back
// with its own digits. Beyond, a double holds only some integers (2^60, -2^63), and prints even
// those rounded to its shortest digits (-9223372036854776000).
constexpr uint64_t kDoubleDigitsBound = uint64_t{1} << 53;
bool DoubleKeepsDigits(int64_t i) {
  return i >= -static_cast<int64_t>(kDoubleDigitsBound) &&
         i <= static_cast<int64_t>(kDoubleDigitsBound);
}
bool DoubleKeepsDigits(uint64_t u) { return u <= kDoubleDigitsBound; }

// Builds the Value of a JSON text from the parser's events, without recursion: numbers as the
// engine promises, nesting bounded by kMaxDepth. Errors keep only the position and the kind of the
// fault: the parser's own text quotes the input ("last read: ..."), which may hold secrets.
class Builder {
 public:
  explicit Builder(Value& root) : root_(root) {}

  // The parser stops when an event returns false. Put returns a non-null pointer on each path, so
  // scalars let parsing go on.
  bool null() { return Put(nullptr) != nullptr; }
  bool boolean(bool b) { return Put(b) != nullptr; }
  bool number_integer(int64_t i) { return Put(IntegerValue(i)) != nullptr; }
  bool number_unsigned(uint64_t u) { return Put(IntegerValue(u)) != nullptr; }
  bool number_float(double d, const std::string&) { return Put(d) != nullptr; }
  bool string(std::string& s) { return Put(std::move(s)) != nullptr; }
  bool binary(Value::binary_t&) { return false; }  // JSON text has none
  bool start_object(std::size_t) { return Open(Value::object()); }
  bool key(std::string& k) {
    // Leaves a slot for the next value. A key given twice finds the same slot, so the later value
    // replaces the earlier one, containers included.
    member_ = &stack_.back()->get_ref<Map&>()[std::move(k)];
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Value::array()); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const Value::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while
    // parsing value - invalid literal; last read: '...'; expected ..."
    std::string_view text = e.what();
    if (const size_t tag = text.find("] "); text.starts_with("[json.") && tag != text.npos) {
      text.remove_prefix(tag + 2);
    }
    text = text.substr(0, text.find("; last read: "));
    error_ = Error::Message("json: " + std::string(text));
    return false;
  }

  // Open stops the parser without setting error_, so a failed parse with no stored error means
  // nesting.
  Error error() const { return error_ ? error_ : NestingError(); }

 private:
  // Places v at the root, at the end of the open list or in the slot of the last key, and returns
  // its address there, which Open needs for stack_.
  Value* Put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    if (stack_.back()->is_array()) {
      List& list = stack_.back()->get_ref<List&>();
      list.push_back(std::move(v));
      return &list.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool Open(Value container) {
    // Tested before Put: with kMaxDepth containers open one more is refused, while scalars inside
    // the deepest still fit.
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) return false;
    stack_.push_back(Put(std::move(container)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  Value& root_;
  // The pointers hold because a container gets no new member while one inside it is open, so no
  // list moves its elements under them.
  std::vector<Value*> stack_;  // the open lists and maps, innermost last
  Value* member_ = nullptr;    // where the value of the last key goes
  Error error_;
};

// The print form of an integer beyond 2^53: every digit, placed as the shortest double form would
// place them (always the exponent form: such integers have at least 16 digits).
void AppendIntegerAsDouble(std::string& out, std::string digits) {
  if (digits.front() == '-') {
    out += '-';
    digits.erase(0, 1);
  }
  Decimal dec;
  // Taken before the zeros go: 10000000000000000 has 17 digits, so exp is 16 and the result
  // "1e+16"; 9007199254740993 gives "9.007199254740993e+15".
  dec.exp = static_cast<int>(digits.size()) - 1;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  dec.digits = std::move(digits);
  AppendExponent(out, dec, 2);
}

void AppendPrintForm(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      out += "<nil>";
      break;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer: {
      const auto i = v.get<int64_t>();
      if (DoubleKeepsDigits(i)) {
        out += std::to_string(i);
      } else {
        AppendIntegerAsDouble(out, std::to_string(i));
      }
      break;
    }
    case Value::value_t::number_unsigned: {
      const auto u = v.get<uint64_t>();
      if (DoubleKeepsDigits(u)) {
        out += std::to_string(u);
      } else {
        AppendIntegerAsDouble(out, std::to_string(u));
      }
      break;
    }
    case Value::value_t::number_float:
      out += FormatFloatG(v.get<double>());
      break;
    case Value::value_t::string:
      // Strings go in without quotes or escapes, so the print form cannot be parsed back: the list
      // ["a b", "c"] prints as [a b c].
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
          // AppendDouble reports NaN and the infinities as errors; the text then stays at
          // "number".
          if (!AppendDouble(n, v.get<double>())) text += " " + n;
        } else {
          text += " " + v.dump();
        }
        return text;
      }
      return "value";
  }
}

bool IsEmptyValue(const Value& v) {
  return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty()) ||
         (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0);
}

Error TypeError(const Value& v, std::string_view path, std::string_view type) {
  return Error::Message("json: cannot unmarshal " + KindName(v) + " into field " +
                        std::string(path.empty() ? "." : path) + " of type " + std::string(type));
}

Error OverflowError(const Value& v, std::string_view path) {
  return Error::Message("json: number " + v.dump() + " overflows field " + std::string(path));
}

Error OutOfRangeError(const Value& v, std::string_view path, std::string_view type) {
  std::string text;
  if (v.is_number_float()) {
    (void)AppendDouble(text, v.get<double>());
  } else {
    text = v.dump();
  }
  return Error::Message("json: cannot unmarshal number " + text + " into field " +
                        std::string(path) + " of type " + std::string(type));
}

// depth_ counts the brackets opened and not yet closed; Newline indents by it and Write limits
// nesting by it, so Open and Close must pair.
void Writer::Open(char bracket) {
  out_ += bracket;
  ++depth_;
}

void Writer::Next(bool& first) {
  if (!first) out_ += ',';
  first = false;
  Newline();
}

void Writer::Key(std::string_view name) {
  AppendQuoted(out_, name);
  out_ += indent_.empty() ? ":" : ": ";
}

void Writer::Close(char bracket, bool any) {
  // Lowered first, so that the closing bracket lines up with the line that opened it. With any
  // false, the bracket stays on the same line.
  --depth_;
  if (any) Newline();
  out_ += bracket;
}

void Writer::Newline() {
  if (indent_.empty()) return;
  out_ += '\n';
  for (int i = 0; i < depth_; ++i) out_ += indent_;
}

// Appends v to out_. An error can leave part of the text there; Marshal and MarshalIndent then
// return the error alone.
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
      if (depth_ >= kMaxDepth) return NestingError();
      return WriteList(v);
    }
    case Value::value_t::object: {
      if (depth_ >= kMaxDepth) return NestingError();
      return WriteMap(v.items());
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
    const size_t n = util::text::DecodeRune(s, i).width;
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

// NaN and the infinities have no JSON form and fail before out is touched.
Error AppendDouble(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
    return Error::Message(std::string("json: unsupported value: ") + buf);
  }
  // Zero is handled apart, since ShortestDecimal is for non-zero values; the sign of -0 is kept.
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return {};
  }
  if (d < 0) out += '-';
  const Decimal dec = ShortestDecimal(d);
  const double abs = std::fabs(d);
  // 1e-6 is written 0.000001 but 1e-7 as 1e-7; 1e20 is written out with its 20 zeros but 1e21 as
  // 1e+21.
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
  // 123456 stays as it is and 1234567 becomes 1.234567e+06; 0.0001 stays and 0.00001 becomes
  // 1e-05.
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

Result<std::string> MarshalIndent(const Value& v, std::string_view prefix,
                                  std::string_view indent) {
  if (!prefix.empty()) return Error::Message("json: MarshalIndent prefix must be empty");
  // An empty indent gives the same text as Marshal, since Newline then writes nothing.
  detail::Writer w{std::string(indent)};
  if (Error err = w.Write(v)) return err;
  return std::move(w.out());
}

Error NestingError() {
  return Error::Message("json: value nested deeper than " + std::to_string(kMaxDepth) + " levels");
}

// levels is how many containers may lie inside one another: [[1]] is deeper than 1 but not than 2,
// and even [] is deeper than 0. The recursion goes no further than levels allows, however deep v
// is.
bool DeeperThan(const Value& v, int levels) {
  if (!v.is_array() && !v.is_object()) return false;
  if (levels <= 0) return true;
  for (const Value& e : v) {
    if (DeeperThan(e, levels - 1)) return true;
  }
  return false;
}

// Makes 5 a double and keeps 9007199254740993 (2^53 + 1) an integer, as the nearest double would
// change its last digit.
Value IntegerValue(int64_t i) {
  return DoubleKeepsDigits(i) ? Value(static_cast<double>(i)) : Value(i);
}
Value IntegerValue(uint64_t u) {
  return DoubleKeepsDigits(u) ? Value(static_cast<double>(u)) : Value(u);
}

Error Unmarshal(std::string_view text, Value& out) {
  // Parsing into a local value keeps out as it was when the text is bad. It is declared before
  // builder, which holds a reference to it.
  Value parsed;
  Builder builder(parsed);
  if (!Value::sax_parse(text.begin(), text.end(), &builder)) return builder.error();
  out = std::move(parsed);
  return {};
}

}  // namespace ostrel::util::json
