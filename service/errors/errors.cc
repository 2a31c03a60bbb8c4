/*
 * Makes the values behind Error: plain text, text with a call stack, or a platform code with an
 * HTTP status. Each factory wraps a new value, so Is() matches copies of one Error but not two
 * errors with equal text. The predefined errors are built during static initialisation, so static
 * initialisers in other files must not rely on them.
 */
#include "service/errors/errors.h"

#include <execinfo.h>

#include <cstdlib>
#include <vector>

namespace ostrel::errors {
namespace {

// Keeps the inherited Detailed(), so both forms give the same text.
class MessageError final : public ErrorValue {
 public:
  explicit MessageError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// A message with the stack of the place that made it, resolved lazily (symbols are slow).
class StackError final : public ErrorValue {
 public:
  explicit StackError(std::string text) : text_(std::move(text)) {
    // Room for 32 addresses; a deeper stack is cut there. The second resize drops the unused
    // slots, so 12 captured frames leave a size of 12.
    frames_.resize(32);
    frames_.resize(
        static_cast<size_t>(::backtrace(frames_.data(), static_cast<int>(frames_.size()))));
  }
  std::string Text() const override { return text_; }
  std::string Detailed() const override {
    std::string out = text_;
    // Skip this constructor and New() itself.
    const size_t skip = frames_.size() > 2 ? 2 : 0;
    // With 12 frames, skip is 2 and 10 addresses are resolved; with two or fewer none is skipped.
    char** symbols =
        ::backtrace_symbols(frames_.data() + skip, static_cast<int>(frames_.size() - skip));
    // Without symbols the message alone is still returned.
    if (symbols == nullptr) return out;
    for (size_t i = 0; i + skip < frames_.size(); ++i) {
      out += "\n\t";
      out += symbols[i];
    }
    // One call frees the strings too, as they share the array's block.
    std::free(symbols);  // NOLINT: allocated by backtrace_symbols
    return out;
  }

 private:
  std::string text_;
  std::vector<void*> frames_;
};

}  // namespace

Error Error::Message(std::string text) {
  return Error(std::make_shared<MessageError>(std::move(text)));
}

Error New(std::string message) { return Error(std::make_shared<StackError>(std::move(message))); }

// ERR stays empty, so Text() returns the message given here.
Error MakeResponse(int code, int status_code, std::string message) {
  auto value = std::make_shared<ResponseError>();
  value->Code = code;
  value->StatusCode = status_code;
  value->Message = std::move(message);
  return Error(std::move(value));
}

const Error ErrBadRequest = New400Response("请求发生错误");
const Error ErrInvalidParent = New400Response("无效的父级节点");
const Error ErrNotAllowDeleteWithChild = New400Response("含有子级，不能删除");
const Error ErrNotAllowDelete = New400Response("资源不允许删除");
const Error ErrInvalidUserName = New400Response("无效的用户名");
const Error ErrInvalidPassword = New400Response("无效的密码");
const Error ErrInvalidUser = New400Response("无效的用户");
const Error ErrUserDisable = New400Response("用户被禁用，请联系管理员");
const Error ErrNoPerm = NewResponse(401, 401, "无访问权限");
const Error ErrInvalidToken = NewResponse(401, 401, "令牌失效");
const Error ErrNotToken = NewResponse(401, 401, "未找到令牌");
const Error ErrNotFound = NewResponse(404, 404, "资源不存在");
const Error ErrMethodNotAllow = NewResponse(405, 405, "方法不被允许");
const Error ErrTooManyRequests = NewResponse(429, 429, "请求过于频繁");
const Error ErrInternalServer = NewResponse(500, 500, "服务器发生错误");

}  // namespace ostrel::errors
