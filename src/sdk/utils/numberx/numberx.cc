/*
 * Converts JSON values to a float, integer, 0-or-1 flag or text, with one function for each target
 * that switches on the value's kind. GetValueByType picks the function from a type name and wraps
 * its result as a JSON value again. Failures come back as error results: texts that do not parse
 * name the text and the reason, while kinds with no conversion, such as those outside string,
 * number and boolean, get a fixed message.
 */
#include "sdk/utils/numberx/numberx.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "json/codec.h"
#include "json/writer.h"

namespace sdk::utils::numberx {
namespace {

errors::Error ConvertError(const std::string& text, std::string_view target,
                           const std::string& why) {
  return errors::Errorf("转换值 %s 到 %s 错误,%s", text, std::string(target), why);
}

// Fills out on success and why on failure, so callers may read only the one that matches the
// returned flag.
bool ParseFloat(const std::string& s, double* out, std::string* why) {
  if (!json::detail::ParseFloatText(s, out)) {
    *why = strfmt::Sprintf("strconv.ParseFloat: parsing %q: invalid syntax", s);
    return false;
  }
  return true;
}

}  // namespace

// The match is exact and case-sensitive. A known name is returned as a view into text_, so it must
// not outlive this object.
std::string_view FieldType::Name() const {
  if (text_ == "string" || text_ == "boolean" || text_ == "integer" || text_ == "float") {
    return text_;
  }
  return "UNKNOWN";
}

errors::Result<double> GetFloat(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kString: {
      double d;
      std::string why;
      if (!ParseFloat(v.as_string(), &d, &why)) return ConvertError(v.as_string(), "float", why);
      return d;
    }
    case json::Value::Kind::kInt:
    case json::Value::Kind::kUint:
    case json::Value::Kind::kDouble:
    case json::Value::Kind::kFloat:
      return v.number();
    case json::Value::Kind::kBool:
      return v.as_bool() ? 1.0 : 0.0;
    default:
      return errors::New("不能转浮点数,数据类型未知或错误");
  }
}

errors::Result<std::int64_t> GetInt(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kString: {
      const std::string& s = v.as_string();
      std::int64_t i = 0;
      std::string_view t = s;
      // std::from_chars accepts a leading minus but not a plus, so "+12" needs its sign removed to
      // give 12.
      if (!t.empty() && t[0] == '+') t.remove_prefix(1);
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i, 10);
      // The parse must use up the whole text: "12abc" and "1.5" both stop early and are refused
      // rather than cut to 12 and 1.
      if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
        std::string why =
            ec == std::errc::result_out_of_range
                ? strfmt::Sprintf("strconv.ParseInt: parsing %q: value out of range", s)
                : strfmt::Sprintf("strconv.ParseInt: parsing %q: invalid syntax", s);
        return ConvertError(s, "integer", why);
      }
      return i;
    }
    case json::Value::Kind::kInt:
      return v.as_int();
    case json::Value::Kind::kUint:
      // Values above the signed maximum come out negative: 18446744073709551615 becomes -1.
      return static_cast<std::int64_t>(v.as_uint());  // bit for bit
    case json::Value::Kind::kDouble:
    case json::Value::Kind::kFloat: {
      // Drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
      double d = std::trunc(v.number());
      // Out of range and NaN have no integer; keep them defined.
      if (std::isnan(d)) return std::int64_t{0};
      // As a double this literal rounds up to 2^63, the first value that does not fit, hence >=
      // and not >. Casting such a value would be undefined behaviour, so both ends are clamped
      // before the cast.
      if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
    case json::Value::Kind::kBool:
      return std::int64_t{v.as_bool() ? 1 : 0};
    default:
      return errors::New("不能转整型,数据类型未知或错误");
  }
}

// The two words are tried first, and other text must parse as a number, where anything but zero
// counts as true: "0.0" gives 0 and "2" gives 1. The result is an integer so that callers can
// publish it as 0 or 1.
errors::Result<std::int64_t> GetBool(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kString: {
      const std::string& s = v.as_string();
      if (s == "true") return std::int64_t{1};
      if (s == "false") return std::int64_t{0};
      double d;
      std::string why;
      if (!ParseFloat(s, &d, &why)) {
        return errors::Errorf("转换值 %s 解析浮点到 %s 错误,%s", s, std::string("boolean"), why);
      }
      return std::int64_t{d != 0 ? 1 : 0};
    }
    case json::Value::Kind::kInt:
      return std::int64_t{v.as_int() != 0 ? 1 : 0};
    case json::Value::Kind::kUint:
      return std::int64_t{v.as_uint() != 0 ? 1 : 0};
    case json::Value::Kind::kDouble:
    case json::Value::Kind::kFloat:
      return std::int64_t{v.number() != 0 ? 1 : 0};  // NaN too
    case json::Value::Kind::kBool:
      return std::int64_t{v.as_bool() ? 1 : 0};
    default:
      return errors::New("不能转布尔类型,数据类型未知或错误");
  }
}

errors::Result<std::string> GetString(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kString:
      return v.as_string();
    case json::Value::Kind::kInt:
      return std::to_string(v.as_int());
    case json::Value::Kind::kUint:
      return std::to_string(v.as_uint());
    case json::Value::Kind::kDouble: {
      double d = v.as_double();
      // Non-finite values are spelled out here, so the JSON number writer receives only finite
      // ones.
      if (!std::isfinite(d)) return std::string(std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
      std::string out;
      json::AppendDoublePlain(out, d);
      return out;
    }
    case json::Value::Kind::kFloat: {
      // Read as a float rather than through number(), because widening to double first would bring
      // in extra digits.
      const float f = v.as_float();
      if (!std::isfinite(f)) return std::string(std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf"));
      std::string out;
      json::AppendFloatPlain(out, f);  // 0.1 stays "0.1", not its widened digits
      return out;
    }
    case json::Value::Kind::kBool:
      // Digits rather than words, in line with the 1 and 0 that the numeric conversions give for
      // booleans.
      return std::string(v.as_bool() ? "1" : "0");
    default:
      return errors::New("不能转字符串,数据类型未知或错误");
  }
}

// The type name is compared exactly, and an error from the chosen conversion is passed on
// unchanged.
errors::Result<json::Value> GetValueByType(std::string_view type, const json::Value& v) {
  if (type == "string") {
    auto r = GetString(v);
    if (!r.ok()) return r.error();
    return json::Value(std::move(*r));
  }
  if (type == "boolean" || type == "integer") {
    // Both calls return a 64-bit integer result, so "boolean" yields a number, not a JSON true or
    // false.
    auto r = type == "boolean" ? GetBool(v) : GetInt(v);
    if (!r.ok()) return r.error();
    return json::Value(*r);
  }
  if (type == "float") {
    auto r = GetFloat(v);
    if (!r.ok()) return r.error();
    return json::Value(*r);
  }
  // Reached for type names not handled above. Numbers go through double here, so an integer beyond
  // 2^53 may lose its lowest digits.
  switch (v.kind()) {
    case json::Value::Kind::kString:
      return v;
    case json::Value::Kind::kInt:
    case json::Value::Kind::kUint:
    case json::Value::Kind::kDouble:
    case json::Value::Kind::kFloat:
    case json::Value::Kind::kBool: {
      auto r = GetFloat(v);
      if (!r.ok()) return r.error();
      return json::Value(*r);
    }
    default:
      return errors::New(
          "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, "
          "float64, string, bool");
  }
}

}  // namespace sdk::utils::numberx
