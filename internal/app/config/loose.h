// Loose decoding of a configuration tree into records, as configuration files are read: text
// holding a number or boolean fills numeric and boolean fields, numbers and booleans fill text
// fields, a single value fills a list of one, and text given for a list is split at every ",".
// Members match record fields without regard to case; null and unknown members are ignored.
// A value that cannot be converted adds an error naming its key; decoding goes on with the rest.
//
// Records take part through their static Fields(self, v) member. Pure functions: thread-safe.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "service/errors/result.h"
#include "service/util/json/json.h"
#include "service/util/json/traits.h"
#include "service/util/text/strings.h"

namespace ostrel::app::config::loose {

// Go's strconv parsers with base prefixes (0x, 0o, 0b, leading 0) as ParseInt(s, 0, bits) takes
// them; the error texts are strconv's.
Result<int64_t> ParseInt(std::string_view s, int bits);
Result<uint64_t> ParseUint(std::string_view s, int bits);
Result<double> ParseFloat(std::string_view s);
Result<bool> ParseBool(std::string_view s);
// A number as text: integers in decimal, other doubles in their shortest plain form.
std::string NumberText(const util::json::Value& v);
// The Go type name of a tree value, for error texts ("string", "float64", "map[string]interface
// {}").
std::string KindName(const util::json::Value& v);

namespace detail {
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (util::json::IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else {
    return "struct";
  }
}

inline std::string Sub(const std::string& name, std::string_view field) {
  return name.empty() ? std::string(field) : name + "." + std::string(field);
}

// "'<name>' expected type '<type>', got unconvertible type '<kind of v>'".
void AddUnconvertible(const util::json::Value& v, const std::string& name, std::string_view type,
                      std::vector<std::string>& errs);
}  // namespace detail

template <class T>
void Decode(const util::json::Value& v, T& out, const std::string& name,
            std::vector<std::string>& errs);

namespace detail {

template <class I>
void DecodeInteger(const util::json::Value& v, I& out, const std::string& name,
                   std::vector<std::string>& errs) {
  constexpr int kBits = static_cast<int>(sizeof(I) * 8);
  const std::string kind = std::is_signed_v<I> ? "int" : "uint";
  auto fits = [&](auto x) {
    using X = decltype(x);
    if constexpr (std::is_signed_v<X>) {
      if (x < 0 && std::is_unsigned_v<I>) return false;
      if constexpr (std::is_signed_v<I>) {
        return x >= static_cast<X>(std::numeric_limits<I>::min()) &&
               x <= static_cast<X>(std::numeric_limits<I>::max());
      } else {
        return static_cast<uint64_t>(x) <= static_cast<uint64_t>(std::numeric_limits<I>::max());
      }
    } else {
      return x <= static_cast<uint64_t>(std::numeric_limits<I>::max());
    }
  };
  auto overflow = [&](const std::string& text) {
    errs.push_back("cannot parse '" + name + "', " + text + " overflows " + kind);
  };
  if (v.is_boolean()) {
    out = v.get<bool>() ? 1 : 0;
  } else if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (!fits(u)) return overflow(std::to_string(u));
    out = static_cast<I>(u);
  } else if (v.is_number_integer()) {
    const auto s = v.get<int64_t>();
    if (!fits(s)) return overflow(std::to_string(s));
    out = static_cast<I>(s);
  } else if (v.is_number_float()) {
    // Fractions are cut off, as a conversion of a float to an integer does.
    const double d = v.get<double>();
    const double lo = std::is_signed_v<I> ? static_cast<double>(std::numeric_limits<I>::min()) : 0;
    const double hi = std::ldexp(1.0, std::numeric_limits<I>::digits);
    if (!(d > lo - 1 && d < hi)) return overflow(NumberText(v));
    out = static_cast<I>(d);
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) {
      out = 0;
      return;
    }
    if constexpr (std::is_signed_v<I>) {
      auto r = ParseInt(s, kBits);
      if (!r.ok()) return errs.push_back("cannot parse '" + name + "' as int: " + r.error().Text());
      out = static_cast<I>(*r);
    } else {
      auto r = ParseUint(s, kBits);
      if (!r.ok())
        return errs.push_back("cannot parse '" + name + "' as uint: " + r.error().Text());
      out = static_cast<I>(*r);
    }
  } else {
    AddUnconvertible(v, name, TypeName<I>(), errs);
  }
}

}  // namespace detail

namespace detail {

// The scalar kinds: each fills out, or adds an error and leaves out as it was.
void DecodeBool(const util::json::Value& v, bool& out, const std::string& name,
                std::vector<std::string>& errs);
void DecodeFloat(const util::json::Value& v, double& out, const std::string& name,
                 std::vector<std::string>& errs);
void DecodeString(const util::json::Value& v, std::string& out, const std::string& name,
                  std::vector<std::string>& errs);

// The elements a value gives a list: those of an array, the pieces of a text split at every ","
// (none for empty text), none for an empty map, else the value itself. A map with members adds
// an error and gives nothing.
std::optional<util::json::List> ListElements(const util::json::Value& v, const std::string& name,
                                             std::vector<std::string>& errs);

template <class T>
void DecodeOptional(const util::json::Value& v, std::optional<T>& out, const std::string& name,
                    std::vector<std::string>& errs) {
  T inner{};
  if (out) inner = *out;
  const size_t before = errs.size();
  Decode(v, inner, name, errs);
  if (errs.size() == before) out = std::move(inner);
}

template <class E>
void DecodeList(const util::json::Value& v, std::vector<E>& out, const std::string& name,
                std::vector<std::string>& errs) {
  std::optional<util::json::List> elements = ListElements(v, name, errs);
  if (!elements) return;
  std::vector<E> result;
  for (size_t i = 0; i < elements->size(); ++i) {
    E item{};
    Decode((*elements)[i], item, name + "[" + std::to_string(i) + "]", errs);
    result.push_back(std::move(item));
  }
  out = std::move(result);
}

// Each field takes the first member whose key matches its name without regard to case.
template <util::json::Record T>
void DecodeRecord(const util::json::Value& v, T& out, const std::string& name,
                  std::vector<std::string>& errs) {
  if (!v.is_object()) {
    return errs.push_back("'" + name + "' expected a map, got '" + KindName(v) + "'");
  }
  T::Fields(out, [&](const char* field, auto& member, auto...) {
    for (const auto& [key, value] : v.items()) {
      if (util::text::EqualFold(key, field)) {
        Decode(value, member, Sub(name, field), errs);
        return;
      }
    }
  });
}

}  // namespace detail

template <class T>
void Decode(const util::json::Value& v, T& out, const std::string& name,
            std::vector<std::string>& errs) {
  if (v.is_null()) return;  // nothing given: the field keeps its value
  if constexpr (std::is_same_v<T, util::json::Value>) {
    out = v;
  } else if constexpr (util::json::IsOptional<T>::value) {
    detail::DecodeOptional(v, out, name, errs);
  } else if constexpr (std::is_same_v<T, bool>) {
    detail::DecodeBool(v, out, name, errs);
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = out;
    const size_t before = errs.size();
    detail::DecodeFloat(v, d, name, errs);
    if (errs.size() == before) out = static_cast<T>(d);
  } else if constexpr (std::is_integral_v<T>) {
    detail::DecodeInteger(v, out, name, errs);
  } else if constexpr (std::is_same_v<T, std::string>) {
    detail::DecodeString(v, out, name, errs);
  } else if constexpr (util::json::IsVector<T>::value) {
    detail::DecodeList(v, out, name, errs);
  } else if constexpr (util::json::Record<T>) {
    detail::DecodeRecord(v, out, name, errs);
  } else {
    static_assert(sizeof(T) == 0, "type cannot be decoded from a configuration tree");
  }
}

}  // namespace ostrel::app::config::loose
