// Error values shared by the whole service.
//
// An Error is either empty (no error) or holds an immutable error value; it is cheap to copy and
// safe to share between threads. A layer that passes an error on makes a new one with its own
// prefix (see Errorf), so a job's failure message names every layer the error went through.
// ResponseError carries an HTTP status and a platform code; the fifteen predefined values are
// made once and returned as the very same values, so callers can compare them with Is().
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

namespace ostrel::errors {

// What an Error holds. Text() is the "%v" form, Detailed() the "%+v" form.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Text() const = 0;
  virtual std::string Detailed() const { return Text(); }
};

// Like Result, an Error must not be dropped unseen: it is handled, or ignored with a cast to void
// beside a comment that says why.
class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  // A plain message error (no recorded stack).
  static Error Message(std::string text);

  bool ok() const { return value_ == nullptr; }
  explicit operator bool() const { return value_ != nullptr; }  // true when there is an error

  std::string Text() const { return value_ ? value_->Text() : std::string(); }
  std::string Detailed() const { return value_ ? value_->Detailed() : std::string(); }

  // The held value as T, or nullptr when it is something else. The pointer lives as long as this
  // Error (or a copy of it): asking a temporary would leave it dangling, so that does not compile.
  template <class T>
  const T* As() const& {
    return dynamic_cast<const T*>(value_.get());
  }
  template <class T>
  const T* As() const&& = delete;
  // True when both hold the very same value (predefined errors).
  bool Is(const Error& other) const { return value_ && value_ == other.value_; }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

// A plain message error made from a fmt format.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::Message(fmt::format(format, std::forward<Args>(args)...));
}

// A message error that records the call stack where it was made; Detailed() shows the stack.
Error New(std::string message);

// An error with a platform code and an HTTP status.
struct ResponseError final : ErrorValue {
  int Code = 0;
  std::string Message;
  int StatusCode = 0;
  Error ERR;  // the underlying error this one stands for, may be empty
  std::string Key;

  std::string Text() const override { return ERR ? ERR.Text() : Message; }
};

Error MakeResponse(int code, int status_code, std::string message);

template <class... Args>
Error NewResponse(int code, int status_code, fmt::format_string<Args...> format, Args&&... args) {
  return MakeResponse(code, status_code, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
Error New400Response(fmt::format_string<Args...> format, Args&&... args) {
  return MakeResponse(400, 400, fmt::format(format, std::forward<Args>(args)...));
}

extern const Error ErrBadRequest;
extern const Error ErrInvalidParent;
extern const Error ErrNotAllowDeleteWithChild;
extern const Error ErrNotAllowDelete;
extern const Error ErrInvalidUserName;
extern const Error ErrInvalidPassword;
extern const Error ErrInvalidUser;
extern const Error ErrUserDisable;
extern const Error ErrNoPerm;
extern const Error ErrInvalidToken;
extern const Error ErrNotToken;
extern const Error ErrNotFound;
extern const Error ErrMethodNotAllow;
extern const Error ErrTooManyRequests;
extern const Error ErrInternalServer;

}  // namespace ostrel::errors
