#pragma once
// A publish the bus refused for good: the same record will never be taken (too large, a topic
// the broker does not allow). Callers that retry (the spool's replay) set such a record aside
// instead of trying it again and again.

#include <string>

#include "errors/error.h"

namespace sdk::conn::mq {

class RefusedError : public errors::TextError {
 public:
  using errors::TextError::TextError;
};

inline errors::Error Refused(std::string text) {
  return errors::Error(std::make_shared<RefusedError>(std::move(text)));
}

// Whether the bus refused the record for good, anywhere along the causes.
inline bool IsRefused(const errors::Error& err) {
  return err.Find<RefusedError>() != nullptr;
}

}  // namespace sdk::conn::mq
