#include "internal/services/coerce.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "strfmt/printf.h"

namespace internal::services {
namespace {

// The usual decimal float syntax, also infinities and NaN; the whole text must read.
bool ParseFloat(const std::string& s, double* out) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  std::string t = s;
  // Go-style names: "inf", "+Inf", "infinity", "NaN" in any case.
  std::string lower;
  for (char c : t) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string body = lower;
  int sign = 1;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    sign = body[0] == '-' ? -1 : 1;
    body = body.substr(1);
  }
  if (body == "inf" || body == "infinity") {
    *out = sign * HUGE_VAL;
    return true;
  }
  if (body == "nan") {
    if (lower[0] == '+' || lower[0] == '-') return false;
    *out = std::nan("");
    return true;
  }
  if (body.starts_with("0x")) return false;  // hexadecimal floats are not accepted here
  // Underscores, hex and the like are not decimal syntax; strtod stops at them.
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return false;
  if (errno == ERANGE && std::isinf(d)) return false;
  *out = d;
  return true;
}

}  // namespace

errors::Result<json::Value> Coerce(const std::optional<std::string>& data_type,
                                   const json::Value& value) {
  if (!data_type) return value;
  const std::string& t = *data_type;
  if (t == "Word" || t == "Float" || t == "number") {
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
      if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
        return json::Value(true);
      }
      if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
        return json::Value(false);
      }
      return errors::Errorf("strconv.ParseBool: parsing %q: invalid syntax", s);
    }
    if (value.is_number()) return json::Value(value.number() != 0 || std::isnan(value.number()));
    return value;
  }
  return value;
}

}  // namespace internal::services
