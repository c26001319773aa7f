#pragma once
// Errors as values. An `Error` is a cheap, copyable handle to an immutable error object; an
// empty handle means success. Error objects may carry a cause (`Unwrap`), and callers look
// for a kind of error with `As<T>()` (this error only) or `Find<T>()` (along the causes).

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "strfmt/printf.h"

namespace errors {

class Error;

// Base of every error object.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string Text() const = 0;
  virtual const Error* Cause() const { return nullptr; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The error's text; "<nil>" for no error, as a log line would print it.
  std::string Text() const { return impl_ ? impl_->Text() : std::string("<nil>"); }

  // The next error in the chain of causes, or an empty handle.
  Error Unwrap() const;

  // This very error as a T, never one of its causes.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(impl_.get());
  }

  // The first error of kind T along the chain of causes, starting with this one.
  template <class T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr && *e; e = e->impl_->Cause()) {
      if (const T* t = e->As<T>()) return t;
    }
    return nullptr;
  }

  // Whether `target` (the same object) stands anywhere along the chain of causes.
  bool Is(const Error& target) const;

  const std::shared_ptr<const ErrorImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// A plain error with a text and an optional cause.
class TextError : public ErrorImpl {
 public:
  explicit TextError(std::string text, Error cause = Error())
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  const Error* Cause() const override { return cause_ ? &cause_ : nullptr; }

 private:
  std::string text_;
  Error cause_;
};

Error New(std::string text);

// End of input, and end of input in the middle of something: what a peer closing a
// connection or stream reads as.
const Error& ErrEOF();
const Error& ErrUnexpectedEOF();

// Wraps `cause` under a new text; the new error's text is `text` alone.
Error Wrap(Error cause, std::string text);

namespace detail {
template <class T>
Error ErrorAt(int index, int i, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (index == i) return arg;
  }
  (void)index;
  (void)i;
  (void)arg;
  return Error();
}
}  // namespace detail

// printf-style error; an argument consumed by %w becomes the new error's cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::string text = strfmt::Sprintf(format, args...);
  Error cause;
  if constexpr (sizeof...(Args) > 0) {
    int w = strfmt::WrapVerbIndex(format);
    if (w >= 0) {
      int i = 0;
      ((cause = cause ? cause : detail::ErrorAt(w, i++, args)), ...);
    }
  }
  return Error(std::make_shared<TextError>(std::move(text), std::move(cause)));
}

// Either a value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace errors

template <>
struct fmt::formatter<errors::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const errors::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
