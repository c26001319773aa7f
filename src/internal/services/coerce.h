#pragma once
// A raw value from a parse script, coerced by its data point's type.

#include <optional>
#include <string>

#include "errors/error.h"
#include "json/value.h"

namespace internal::services {

// "Word", "Float", "number": a text reads as a float; "Boolean": a text or number reads as a
// boolean; anything else leaves the value as it is.
errors::Result<json::Value> Coerce(const std::optional<std::string>& data_type,
                                   const json::Value& value);

}  // namespace internal::services
