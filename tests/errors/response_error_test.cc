/*
 * Checks the errors that carry a status, a code, a field and data for a response: how the builders
 * format the message, when a cause supplies the text, and what the predefined errors hold. Each
 * test gets the concrete type back through As and stops if that gives null, since the checks after
 * it dereference the pointer.
 */
#include "errors/response_error.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace errors {
namespace {

TEST(ResponseError, NewResponseFormatsMessageAndText) {
  Error e = NewResponse(400, 7, json::Value(), "a %d", 5);
  const auto* r = e.As<ResponseError>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(e.Text(), "a 5");
  EXPECT_EQ(r->Message, "a 5");
  EXPECT_EQ(r->StatusCode, 400);
  EXPECT_EQ(r->Code, 7);
  EXPECT_TRUE(r->Field.empty());
  EXPECT_TRUE(r->Data.is_null());
}

TEST(ResponseError, WrapTakesTheCausesText) {
  Error cause = New("root cause");
  Error wrapped = WrapResponseWithField(cause, 500, "f", 9, json::Value(), "");
  const auto* r = wrapped.As<ResponseError>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Message, "");
  // With an empty message the text falls back to the cause's, while Message itself stays empty.
  EXPECT_EQ(wrapped.Text(), "root cause");
  EXPECT_EQ(r->Field, "f");
  EXPECT_TRUE(wrapped.Is(cause));

  Error bare = WrapResponseWithField(Error(), 500, "", 9, json::Value(), "msg %s", "x");
  EXPECT_EQ(bare.Text(), "msg x");
  // With neither cause nor message the text is empty.
  EXPECT_EQ(WrapResponseWithField(Error(), 500, "", 9, json::Value(), "").Text(), "");
}

TEST(ResponseError, New400CarriesAnEmptyObject) {
  Error e = New400Response(100040001, "bad %s", "input");
  const auto* r = e.As<ResponseError>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->StatusCode, 400);
  auto data = json::Marshal(r->Data);
  ASSERT_TRUE(data.ok());
  // The caller passes no data, so the empty object comes from the builder; a null value would
  // print as null.
  EXPECT_EQ(*data, "{}");
}

TEST(ResponseError, Predefined) {
  struct Case {
    const Error* e;
    std::int64_t code, status;
    const char* text;
    bool has_data;
  };
  // Code and status differ in one row: ErrNotFound has status 400 with code 100030002, so the two
  // are compared apart.
  const Case cases[] = {
      {&ErrBadRequest, 400, 400, "请求发生错误", true},
      {&ErrInvalidParent, 400, 400, "无效的父级节点", true},
      {&ErrNotAllowDeleteWithChild, 400, 400, "含有子级，不能删除", true},
      {&ErrNotAllowDelete, 400, 400, "资源不允许删除", true},
      {&ErrInvalidUserName, 400, 400, "无效的用户名", true},
      {&ErrInvalidPassword, 400, 400, "无效的密码", true},
      {&ErrInvalidUser, 400, 400, "无效的用户", true},
      {&ErrUserDisable, 400, 400, "用户被禁用，请联系管理员", true},
      {&ErrNoPerm, 401, 401, "无访问权限", false},
      {&ErrInvalidToken, 401, 401, "令牌失效", false},
      {&ErrNotToken, 401, 401, "未找到令牌", false},
      {&ErrNotFound, 100030002, 400, "资源不存在", false},
      {&ErrMethodNotAllow, 405, 405, "方法不被允许", false},
      {&ErrTooManyRequests, 429, 429, "请求过于频繁", false},
      {&ErrInternalServer, 500, 500, "服务器发生错误", false},
  };
  for (const auto& c : cases) {
    const auto* r = c.e->As<ResponseError>();
    ASSERT_NE(r, nullptr) << c.text;
    EXPECT_EQ(r->Code, c.code) << c.text;
    EXPECT_EQ(r->StatusCode, c.status) << c.text;
    EXPECT_EQ(c.e->Text(), c.text);
    EXPECT_EQ(r->Message, c.text);
    // False only rules out an object; it does not ask for null.
    EXPECT_EQ(r->Data.is_object(), c.has_data) << c.text;
  }
}

}  // namespace
}  // namespace errors
