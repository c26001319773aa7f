#pragma once
// The JSON reader: one JSON text into a dynamic `Value`, refusing syntax errors, invalid
// UTF-8, nesting deeper than kMaxDepth and anything but white space after the value.

#include <string_view>

#include "errors/error.h"
#include "json/value.h"

namespace json {

inline constexpr int kMaxDepth = 1000;

errors::Result<Value> Parse(std::string_view text);

}  // namespace json
