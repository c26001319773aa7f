/*
 * Follows chains of causes through the pointers that Cause returns, and makes the text errors and
 * the shared end-of-input errors.
 */
#include "errors/error.h"

namespace errors {

Error Error::Unwrap() const {
  if (!impl_) return Error();
  const Error* cause = impl_->Cause();
  return cause != nullptr ? *cause : Error();
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr && *e; e = e->impl_->Cause()) {
    // Identity decides, not text: a second New("EOF") does not match ErrEOF().
    if (e->impl_ == target.impl_) return true;
  }
  return false;
}

Error New(std::string text) {
  return Error(std::make_shared<TextError>(std::move(text)));
}

Error Wrap(Error cause, std::string text) {
  return Error(std::make_shared<TextError>(std::move(text), std::move(cause)));
}

const Error& ErrEOF() {
  static const Error err = New("EOF");
  return err;
}

const Error& ErrUnexpectedEOF() {
  static const Error err = New("unexpected EOF");
  return err;
}

}  // namespace errors
