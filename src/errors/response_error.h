#pragma once
// ResponseError: an error with the code, HTTP status, field and data a service answers with.

#include <cstdint>
#include <string>

#include "errors/error.h"
#include "json/value.h"

namespace errors {

class ResponseError : public ErrorImpl {
 public:
  std::int64_t Code = 0;
  std::string Message;
  std::int64_t StatusCode = 0;
  Error ERR;
  std::string Field;
  json::Value Data;

  // The cause's text when there is a cause, the message otherwise.
  std::string Text() const override { return ERR ? ERR.Text() : Message; }
  const Error* Cause() const override { return ERR ? &ERR : nullptr; }
};

// The one place a ResponseError is put together; the constructors below only differ in cause.
Error MakeResponseError(std::int64_t status, std::string field, std::int64_t code, json::Value data,
                        std::string message, Error cause);

template <class... Args>
Error NewResponseWithField(std::int64_t status, std::string field, std::int64_t code,
                           json::Value data, std::string_view format, const Args&... args) {
  std::string message = strfmt::Sprintf(format, args...);
  Error cause = New(message);
  return MakeResponseError(status, std::move(field), code, std::move(data), std::move(message),
                           std::move(cause));
}

template <class... Args>
Error NewResponse(std::int64_t status, std::int64_t code, json::Value data, std::string_view format,
                  const Args&... args) {
  return NewResponseWithField(status, std::string(), code, std::move(data), format, args...);
}

// Status 400 with an empty object as data (it encodes as {}, not null).
template <class... Args>
Error New400Response(std::int64_t code, std::string_view format, const Args&... args) {
  return NewResponseWithField(400, std::string(), code, json::Value(json::Object()), format,
                              args...);
}

// Its text is the cause's when a cause is given, the formatted message otherwise.
template <class... Args>
Error WrapResponseWithField(Error cause, std::int64_t status, std::string field, std::int64_t code,
                            json::Value data, std::string_view format, const Args&... args) {
  return MakeResponseError(status, std::move(field), code, std::move(data),
                           strfmt::Sprintf(format, args...), std::move(cause));
}

// Predefined errors, shared and never changed.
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

}  // namespace errors
