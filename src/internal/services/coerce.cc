/*
 * Dispatches on the exact type name and returns either a new value or the one passed in. Numeric
 * texts go through ParseFloat, which screens out unwanted spellings before the shared JSON reader
 * parses the rest. Only a text can produce an error.
 */
#include "internal/services/coerce.h"

#include <cmath>

#include "json/codec.h"
#include "strfmt/printf.h"

namespace internal::services {
namespace {

// The usual decimal float syntax, infinities and NaN: the project's float reading, less the
// forms it also takes that are not decimal (hexadecimal, a signed or tagged NaN).
bool ParseFloat(const std::string& s, double* out) {
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view body = lower;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    body.remove_prefix(1);
    // With the sign already stripped, "-NaN" stops here, while plain "nan" and "-inf" go on to the
    // reader.
    if (body.starts_with("nan")) return false;
  }
  if (body.starts_with("0x") || body.starts_with("nan(")) return false;
  return json::detail::ParseFloatText(s, out);
}

}  // namespace

errors::Result<json::Value> Coerce(const std::optional<std::string>& data_type,
                                   const json::Value& value) {
  if (!data_type) return value;
  const std::string& t = *data_type;
  if (t == "Word" || t == "Float" || t == "number") {
    // A non-text value, even a boolean, passes unchanged, so callers can't assume a number comes
    // back.
    if (!value.is_string()) return value;
    double d = 0;
    if (!ParseFloat(value.as_string(), &d)) {
      return errors::Errorf("strconv.ParseFloat: parsing %q: invalid syntax", value.as_string());
    }
    return json::Value(d);
  }
  if (t == "Boolean") {
    if (value.is_string()) {
      const std::string& s = value.as_string();
      // Spellings match exactly: "tRUE", "yes" and the empty text are errors.
      if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
        return json::Value(true);
      }
      if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
        return json::Value(false);
      }
      return errors::Errorf("strconv.ParseBool: parsing %q: invalid syntax", s);
    }
    // NaN counts as true, as does 0.5; only zero gives false.
    if (value.is_number()) return json::Value(value.number() != 0 || std::isnan(value.number()));
    return value;
  }
  return value;
}

}  // namespace internal::services
