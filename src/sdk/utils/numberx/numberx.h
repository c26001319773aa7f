#pragma once
// Conversions between value kinds, as point writing brings values into their published form.

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "json/value.h"

namespace sdk::utils::numberx {

// A text naming a value kind; its printable name is "string", "boolean", "integer", "float"
// or "UNKNOWN".
class FieldType {
 public:
  explicit FieldType(std::string text = "") : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  std::string_view Name() const;

 private:
  std::string text_;
};

errors::Result<double> GetFloat(const json::Value& v);
errors::Result<std::int64_t> GetInt(const json::Value& v);
// 1 or 0.
errors::Result<std::int64_t> GetBool(const json::Value& v);
errors::Result<std::string> GetString(const json::Value& v);

// "string", "boolean" (0 or 1), "integer", "float"; any other name: texts unchanged, numbers and
// booleans as 64-bit floats, other kinds an error.
errors::Result<json::Value> GetValueByType(std::string_view type, const json::Value& v);

}  // namespace sdk::utils::numberx
