// The one JSON engine of the service.
//
// Value is the dynamic value: null, boolean, number, string, list or string-keyed map. Maps keep
// their members in ascending byte order of the keys. Numbers read from JSON text become doubles,
// except integers beyond 2^53 in magnitude that fit 64 bits: they keep every digit as a signed or
// unsigned 64-bit integer, are written back with those digits and print in the form of a double
// with all their digits (9.007199254740993e+15, -9.223372036854775808e+18). Other 64-bit integers
// a value holds (script results, record fields) print the same way: as integers up to 2^53, beyond
// in that form. An integer beyond the 64-bit range is read as the nearest double.
//
// Lists and maps nest at most kMaxDepth levels: deeper text is refused when it is read and a
// deeper value when it is written, so that no walk over a value can exhaust a thread's stack.
//
// Writing follows one fixed configuration everywhere: map members sorted, "<", ">" and "&" escaped
// as \u003c, \u003e, \u0026, numbers in the shortest form that reads back to the same double,
// with the exponent form only below 1e-6 and from 1e21 up; NaN and infinities are rejected with
// "unsupported value: ...". Reading matches keys to record fields without regard to case and
// ignores unknown keys.
//
// Records take part by declaring their fields once, in order:
//
//   struct Task {
//     std::string Url;
//     uint64_t Timeout = 0;
//     template <class Self, class V>
//     static void Fields(Self& self, V&& v) {
//       v("url", self.Url);
//       v("timeout", self.Timeout);
//     }
//   };
//
// A third argument util::json::OmitEmpty leaves the member out when it is empty (false, 0, "", an
// empty list or map, an absent optional), as a Go `omitempty` tag would.
//
// All functions are safe to call from any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "service/errors/result.h"
#include "service/util/json/traits.h"
#include "service/util/text/strings.h"

namespace ostrel::util::json {

using Value = nlohmann::json;
using Map = Value::object_t;
using List = Value::array_t;

// ---- Text <-> Value --------------------------------------------------------------------------

// How deep lists and maps may nest (Go's decoder allows 10000; every walk here recurses).
inline constexpr int kMaxDepth = 1000;
// "json: value nested deeper than 1000 levels".
Error NestingError();
// True when v holds lists or maps nested more than levels deep. Looks no deeper than levels + 1.
bool DeeperThan(const Value& v, int levels);
// The value of an integer read from JSON text: a double up to 2^53 in magnitude, beyond that the
// integer itself.
Value IntegerValue(int64_t i);
Value IntegerValue(uint64_t u);

// Compact JSON text of v.
Result<std::string> Marshal(const Value& v);
// One member or element per line, each level indented by indent (spaces only); prefix must be "".
Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent);
// Parses text into a Value (numbers as described above). Errors name the position and the kind
// of the fault, never the text itself (it may hold secrets).
Error Unmarshal(std::string_view text, Value& out);

// Appends the JSON form of a string (quoted, escaped as described above).
void AppendQuoted(std::string& out, std::string_view s);
// Appends the JSON form of a double; fails for NaN and infinities.
Error AppendDouble(std::string& out, double d);
// The default print form of a dynamic value: map[a:1 b:x], [1 two true], 1e+06, <nil>. An
// integer beyond 2^53 in magnitude prints as a double would, with all its digits.
std::string PrintForm(const Value& v);
// Go's %v of a double: shortest digits, exponent form when the exponent is < -4 or >= 6.
std::string FormatFloatG(double d);

// ---- Records ---------------------------------------------------------------------------------

struct OmitEmptyTag {};
inline constexpr OmitEmptyTag OmitEmpty{};

template <class T>
concept Record = requires(T& t) {
  T::Fields(t, [](const char*, auto&) {});
};

// Record/field/list/map -> Value. Records become maps (member order is lost; use Marshal(record)
// for text that keeps field order).
template <class T>
Value ToValue(const T& v);

// Value -> record/field/list/map, with the decoding rules of the engine. path names the place in
// error texts.
template <class T>
Error FromValue(const Value& v, T& out, std::string_view path = "");

// Compact JSON text of any encodable value; records keep their field order.
template <class T>
Result<std::string> Marshal(const T& v);
template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent);
// Parses text and decodes it into out.
template <class T>
Error Unmarshal(std::string_view text, T& out);

// Converts src into dst by a round trip through JSON text. dst and src are pointers so that an
// absent one can be reported ("dst cannot be nil", "src cannot be nil").
template <class D, class S>
Error CopyByJson(D* dst, const S* src);

// ---- Implementation --------------------------------------------------------------------------

namespace detail {

// True for the values that OmitEmpty leaves out.
bool IsEmptyValue(const Value& v);
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {  // bool included
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                       IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Value>) {
    return IsEmptyValue(v);
  } else {
    return false;
  }
}

// Writes an encodable value as JSON text. Records in field order; indent empty for compact text.
class Writer {
 public:
  explicit Writer(std::string indent) : indent_(std::move(indent)) {}
  Error Write(const Value& v);
  template <class T>
  Error Write(const T& v);
  std::string& out() { return out_; }

 private:
  // The frame of a list or map: Open, then Next before each element (Key after it for a map
  // member), then Close.
  void Open(char bracket);
  void Next(bool& first);
  void Key(std::string_view name);
  void Close(char bracket, bool any);
  void Newline();
  // A list of the elements of a range; a map of the (key, value) pairs of a range.
  template <class Range>
  Error WriteList(const Range& elements);
  template <class Range>
  Error WriteMap(const Range& members);

  std::string out_;
  std::string indent_;
  int depth_ = 0;
};

template <class T>
Error Writer::Write(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return Write(static_cast<const Value&>(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    out_ += v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    return AppendDouble(out_, static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T>) {
    out_ += std::to_string(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendQuoted(out_, v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out_ += "null";
      return {};
    }
    return Write(*v);
  } else if constexpr (IsVector<T>::value) {
    return WriteList(v);
  } else if constexpr (IsStringMap<T>::value) {
    return WriteMap(v);
  } else if constexpr (Record<T>) {
    Open('{');
    bool first = true;
    Error err;
    auto member = [&](const char* name, const auto& field, auto... flags) {
      if (err) return;
      if constexpr (sizeof...(flags) > 0) {
        if (IsEmpty(field)) return;
      }
      Next(first);
      Key(name);
      err = Write(field);
    };
    T::Fields(v, member);
    if (err) return err;
    Close('}', !first);
  } else {
    static_assert(sizeof(T) == 0, "type cannot be written as JSON");
  }
  return {};
}

template <class Range>
Error Writer::WriteList(const Range& elements) {
  Open('[');
  bool first = true;
  for (const auto& e : elements) {
    Next(first);
    if (Error err = Write(e)) return err;
  }
  Close(']', !first);
  return {};
}

template <class Range>
Error Writer::WriteMap(const Range& members) {
  Open('{');
  bool first = true;
  for (const auto& [k, e] : members) {
    Next(first);
    Key(k);
    if (Error err = Write(e)) return err;
  }
  Close('}', !first);
  return {};
}

std::string KindName(const Value& v);  // "number", "string", ... as Go names JSON kinds

// "json: cannot unmarshal <kind of v> into field <path> of type <type>".
Error TypeError(const Value& v, std::string_view path, std::string_view type);
// "json: number <v> overflows field <path>".
Error OverflowError(const Value& v, std::string_view path);
// "json: cannot unmarshal number <v> into field <path> of type <type>".
Error OutOfRangeError(const Value& v, std::string_view path, std::string_view type);

template <class I>
Error IntegerFromValue(const Value& v, I& out, std::string_view path) {
  constexpr const char* kType = std::is_signed_v<I> ? "int" : "uint";
  if (!v.is_number()) return TypeError(v, path, kType);
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return OverflowError(v, path);
      out = static_cast<I>(u);
      return {};
    }
    const auto s = v.get<int64_t>();
    if ((std::is_unsigned_v<I> && s < 0) ||
        (std::is_signed_v<I> && (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
                                 s > static_cast<int64_t>(std::numeric_limits<I>::max())))) {
      return OutOfRangeError(v, path, kType);
    }
    out = static_cast<I>(s);
    return {};
  }
  const double d = v.get<double>();
  const bool integral = std::isfinite(d) && std::trunc(d) == d;
  // 2^63 and 2^64 are exact doubles; the limits themselves are out of range.
  const double lo = std::is_signed_v<I> ? static_cast<double>(std::numeric_limits<I>::min()) : 0.0;
  const double hi_excl = std::ldexp(1.0, std::numeric_limits<I>::digits);
  if (!integral || d < lo || d >= hi_excl) return OutOfRangeError(v, path, kType);
  out = static_cast<I>(d);
  return {};
}

}  // namespace detail

template <class T>
Error FromValue(const Value& v, T& out, std::string_view path) {
  using detail::TypeError;
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (out) inner = *out;
    if (Error err = FromValue(v, inner, path)) return err;
    out = std::move(inner);
  } else if (v.is_null()) {
    // null leaves a plain field as it is, but clears lists and maps.
    if constexpr (IsVector<T>::value || IsStringMap<T>::value) out.clear();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return TypeError(v, path, "bool");
    out = v.template get<bool>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return TypeError(v, path, "float64");
    out = v.template get<double>();
  } else if constexpr (std::is_integral_v<T>) {
    return detail::IntegerFromValue(v, out, path);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return TypeError(v, path, "string");
    out = v.template get<std::string>();
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return TypeError(v, path, "list");
    T result;
    result.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      typename T::value_type e{};
      if (Error err = FromValue(v[i], e, path)) return err;
      result.push_back(std::move(e));
    }
    out = std::move(result);
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.is_object()) return TypeError(v, path, "map");
    for (const auto& [k, e] : v.items()) {
      typename T::mapped_type m{};
      if (auto it = out.find(k); it != out.end()) m = it->second;
      if (Error err = FromValue(e, m, path)) return err;
      out[k] = std::move(m);
    }
  } else if constexpr (Record<T>) {
    if (!v.is_object()) return TypeError(v, path, "object");
    // Each member goes to the field whose name matches it exactly, else without regard to case;
    // unknown members are ignored.
    Error err;
    for (const auto& item : v.items()) {
      const std::string& key = item.key();
      const Value& member = item.value();
      bool exact = false;
      T::Fields(out, [&](const char* name, auto&, auto...) { exact = exact || key == name; });
      bool done = false;
      T::Fields(out, [&](const char* name, auto& field, auto...) {
        if (err || done) return;
        if (exact ? key == name : util::text::EqualFold(key, name)) {
          done = true;
          std::string sub = std::string(path) + "." + name;
          err = FromValue(member, field, sub);
        }
      });
      if (err) return err;
    }
  } else {
    static_assert(sizeof(T) == 0, "type cannot be read from JSON");
  }
  return {};
}

template <class T>
Value ToValue(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return Value(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? ToValue(*v) : Value();
  } else if constexpr (IsVector<T>::value) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(ToValue(e));
    return out;
  } else if constexpr (IsStringMap<T>::value) {
    Value out = Value::object();
    for (const auto& [k, e] : v) out[k] = ToValue(e);
    return out;
  } else if constexpr (Record<T>) {
    Value out = Value::object();
    T::Fields(v, [&](const char* name, const auto& field, auto... flags) {
      if constexpr (sizeof...(flags) > 0) {
        if (detail::IsEmpty(field)) return;
      }
      out[name] = ToValue(field);
    });
    return out;
  } else {
    static_assert(sizeof(T) == 0, "type cannot be converted to a JSON value");
  }
}

template <class T>
Result<std::string> Marshal(const T& v) {
  detail::Writer w("");
  if (Error err = w.Write(v)) return err;
  return std::move(w.out());
}

template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  if (!prefix.empty()) return Error::Message("json: MarshalIndent prefix must be empty");
  detail::Writer w{std::string(indent)};
  if (Error err = w.Write(v)) return err;
  return std::move(w.out());
}

template <class T>
Error Unmarshal(std::string_view text, T& out) {
  Value v;
  if (Error err = Unmarshal(text, v)) return err;
  return FromValue(v, out);
}

template <class D, class S>
Error CopyByJson(D* dst, const S* src) {
  if (dst == nullptr) return Error::Message("dst cannot be nil");
  if (src == nullptr) return Error::Message("src cannot be nil");
  auto text = Marshal(*src);
  if (!text.ok()) return Error::Message("unable to marshal src: " + text.error().Text());
  if (Error err = Unmarshal(*text, *dst)) {
    return Error::Message("unable to unmarshal into dst: " + err.Text());
  }
  return {};
}

}  // namespace ostrel::util::json
