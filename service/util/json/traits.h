// Which standard container a type is, for the templates that encode and decode records: lists
// (std::vector), optional values (std::optional) and maps keyed by text (std::map<std::string,
// ...>).
//
// Thread-safety: compile-time only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace ostrel::util::json {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

}  // namespace ostrel::util::json
