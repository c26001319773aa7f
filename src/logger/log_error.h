#pragma once
// LogError: an error that carries an operator hint and an importance mark into log records.

#include <cstdint>
#include <string>

#include "errors/error.h"

namespace logger {

using Focus = std::int64_t;
inline constexpr Focus FocusNotice = 1;

class LogError : public errors::ErrorImpl {
 public:
  std::string Suggest;
  logger::Focus Focus = 0;
  errors::Error ERR;

  // The cause's text, or the empty text without a cause.
  std::string Text() const override { return ERR ? ERR.Text() : std::string(); }
  const errors::Error* Cause() const override { return ERR ? &ERR : nullptr; }
};

errors::Error NewLogError(std::string suggest, Focus focus, errors::Error cause);

// A LogError with the hint, FocusNotice, and `err` as its cause.
errors::Error NewErrorFocusNotice(std::string suggest, errors::Error err);

}  // namespace logger
