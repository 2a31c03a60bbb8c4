// Result<T>: a value or an error, the return type of every operation that can fail.
// Not thread-safe by itself; a Result belongs to the caller that received it.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "service/errors/errors.h"

namespace ostrel::errors {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}                       // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) { assert(error_); }  // NOLINT

  bool ok() const { return !error_; }
  const Error& error() const& { return error_; }
  Error error() && { return std::move(error_); }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

// A value together with an error, for the operations that report both (a status code with the
// failure that came with it, a response whose body did not decode). Unlike Result, Value is
// there whether or not Err is set.
template <class T>
struct WithError {
  T Value;
  Error Err;
};

}  // namespace ostrel::errors

namespace ostrel {
using errors::Error;
using errors::Result;
using errors::WithError;
}  // namespace ostrel
