/*
 * Fills in response errors from their parts and defines the shared predefined ones, which differ
 * in status, code, data and message.
 */
#include "errors/response_error.h"

namespace errors {

Error MakeResponseError(std::int64_t status, std::string field, std::int64_t code, json::Value data,
                        std::string message, Error cause) {
  auto e = std::make_shared<ResponseError>();
  e->StatusCode = status;
  e->Field = std::move(field);
  e->Code = code;
  e->Data = std::move(data);
  e->Message = std::move(message);
  e->ERR = std::move(cause);
  return Error(std::move(e));
}

// These are initialized in the order written. A namespace-scope initializer in another source file
// may run earlier and would then find an empty handle, which reads as success.
const Error ErrBadRequest = New400Response(400, "请求发生错误");
const Error ErrInvalidParent = New400Response(400, "无效的父级节点");
const Error ErrNotAllowDeleteWithChild = New400Response(400, "含有子级，不能删除");
const Error ErrNotAllowDelete = New400Response(400, "资源不允许删除");
const Error ErrInvalidUserName = New400Response(400, "无效的用户名");
const Error ErrInvalidPassword = New400Response(400, "无效的密码");
const Error ErrInvalidUser = New400Response(400, "无效的用户");
const Error ErrUserDisable = New400Response(400, "用户被禁用，请联系管理员");
const Error ErrNoPerm = NewResponse(401, 401, json::Value(), "无访问权限");
const Error ErrInvalidToken = NewResponse(401, 401, json::Value(), "令牌失效");
const Error ErrNotToken = NewResponse(401, 401, json::Value(), "未找到令牌");
// The status is 400 like the errors above, so the code 100030002, where they have 400, is what
// tells it apart.
const Error ErrNotFound = WrapResponseWithField(New("资源不存在"), 400, std::string(), 100030002,
                                                json::Value(), "资源不存在");
const Error ErrMethodNotAllow = NewResponse(405, 405, json::Value(), "方法不被允许");
const Error ErrTooManyRequests = NewResponse(429, 429, json::Value(), "请求过于频繁");
const Error ErrInternalServer = NewResponse(500, 500, json::Value(), "服务器发生错误");

}  // namespace errors
