#include "service/errors/errors.h"

#include <gtest/gtest.h>

namespace ostrel::errors {
namespace {

TEST(ResponseError, TextIsTheMessageUnlessAnUnderlyingErrorIsSet) {
  Error e = NewResponse(1001, 409, "第{}行重复", 3);
  EXPECT_EQ(e.Text(), "第3行重复");
  const auto* r = e.As<ResponseError>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code, 1001);
  EXPECT_EQ(r->StatusCode, 409);
  EXPECT_TRUE(r->Key.empty());

  ResponseError wrapped = *r;
  wrapped.ERR = Error::Message("db down");
  EXPECT_EQ(wrapped.Text(), "db down");

  const Error made = New400Response("bad {}", "x");
  const auto* bad = made.As<ResponseError>();
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->Code, 400);
  EXPECT_EQ(bad->StatusCode, 400);
  EXPECT_EQ(bad->Message, "bad x");
}

TEST(ResponseError, PredefinedValuesAreSharedAndCarryTheirStatus) {
  struct Case {
    const Error& err;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {ErrBadRequest, 400, "请求发生错误"},
      {ErrInvalidParent, 400, "无效的父级节点"},
      {ErrNotAllowDeleteWithChild, 400, "含有子级，不能删除"},
      {ErrNotAllowDelete, 400, "资源不允许删除"},
      {ErrInvalidUserName, 400, "无效的用户名"},
      {ErrInvalidPassword, 400, "无效的密码"},
      {ErrInvalidUser, 400, "无效的用户"},
      {ErrUserDisable, 400, "用户被禁用，请联系管理员"},
      {ErrNoPerm, 401, "无访问权限"},
      {ErrInvalidToken, 401, "令牌失效"},
      {ErrNotToken, 401, "未找到令牌"},
      {ErrNotFound, 404, "资源不存在"},
      {ErrMethodNotAllow, 405, "方法不被允许"},
      {ErrTooManyRequests, 429, "请求过于频繁"},
      {ErrInternalServer, 500, "服务器发生错误"},
  };
  for (const auto& c : cases) {
    const auto* r = c.err.As<ResponseError>();
    ASSERT_NE(r, nullptr) << c.text;
    EXPECT_EQ(r->StatusCode, c.status);
    EXPECT_EQ(r->Code, c.status);
    EXPECT_EQ(c.err.Text(), c.text);
    Error copy = c.err;
    EXPECT_TRUE(copy.Is(c.err));
  }
  EXPECT_FALSE(ErrNotFound.Is(NewResponse(404, 404, "资源不存在")));
}

TEST(New, RecordsTheStackForTheDetailedForm) {
  Error e = New("boom");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Text(), "boom");
  const std::string detailed = e.Detailed();
  EXPECT_EQ(detailed.rfind("boom\n", 0), 0u);
  EXPECT_GT(detailed.size(), std::string("boom\n").size());
  EXPECT_EQ(Error::Message("plain").Detailed(), "plain");
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().Text(), "");
}

}  // namespace
}  // namespace ostrel::errors
