/*
 * Pins down how JSON values are converted to strings, booleans, integers and floats, both through
 * GetValueByType with a type name and through the single conversions. Failures are mostly compared
 * by their full text, so rewording a message breaks these tests. The last test covers the
 * printable names of field types.
 */
#include "sdk/utils/numberx/numberx.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sdk::utils::numberx {
namespace {

TEST(GetValueByType, EmptyTypeName) {
  // With no type name a string passes through unchanged, while numbers and booleans become floats.
  EXPECT_EQ(*GetValueByType("", json::Value("12")), json::Value("12"));
  EXPECT_EQ(*GetValueByType("", json::Value(7)), json::Value(7.0));
  EXPECT_EQ(*GetValueByType("", json::Value(true)), json::Value(1.0));
  // The largest 64-bit value has no exact double; both sides round to 2^64.
  EXPECT_EQ(*GetValueByType("", json::Value(18446744073709551615ull)),
            json::Value(18446744073709551615.0));
  EXPECT_EQ(GetValueByType("", json::Value(json::Array{1})).error().Text(),
            "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, "
            "float32, float64, string, bool");
  EXPECT_TRUE(GetValueByType("", json::Value(json::Bytes{1})).error());
}

TEST(GetValueByType, Named) {
  EXPECT_EQ(*GetValueByType("string", json::Value(2.5)), json::Value("2.5"));
  // Booleans are returned as the numbers 0 and 1.
  EXPECT_EQ(*GetValueByType("boolean", json::Value("false")), json::Value(0));
  // Truncation is toward zero; rounding down would give -3.
  EXPECT_EQ(*GetValueByType("integer", json::Value(-2.9)), json::Value(-2));
  EXPECT_EQ(*GetValueByType("float", json::Value("1e3")), json::Value(1000.0));
  EXPECT_EQ(GetValueByType("integer", json::Value("x")).error().Text(),
            "转换值 x 到 integer 错误,strconv.ParseInt: parsing \"x\": invalid syntax");
}

TEST(Conversions, Table) {
  // The lowercase word "false" is accepted above, but "True" is not taken as a word and goes on to
  // float parsing, whose error is reported.
  EXPECT_EQ(GetBool(json::Value("True")).error().Text(),
            "转换值 True 解析浮点到 boolean 错误,strconv.ParseFloat: parsing \"True\": invalid "
            "syntax");
  EXPECT_EQ(*GetBool(json::Value("2.5")), 1);
  EXPECT_EQ(*GetBool(json::Value("0")), 0);
  // NaN does not equal zero, so it counts as true.
  EXPECT_EQ(*GetBool(json::Value(std::nan(""))), 1);
  EXPECT_EQ(GetFloat(json::Value("abc")).error().Text(),
            "转换值 abc 到 float 错误,strconv.ParseFloat: parsing \"abc\": invalid syntax");
  EXPECT_EQ(*GetInt(json::Value(18446744073709551615ull)), -1);  // bit for bit
  EXPECT_EQ(*GetInt(json::Value("-42")), -42);
  // Integer text must be whole, although a fractional number such as -2.5f is truncated.
  EXPECT_TRUE(GetInt(json::Value("4.2")).error());
  EXPECT_EQ(*GetString(json::Value(1e21)), "1000000000000000000000");
  EXPECT_EQ(*GetString(json::Value(-3)), "-3");
  EXPECT_EQ(*GetString(json::Value(false)), "0");
  // 32-bit floats: widened for arithmetic, printed at their own width.
  EXPECT_EQ(*GetFloat(json::Value(0.1f)), static_cast<double>(0.1f));
  // Widened to a double, 0.1f would print as 0.10000000149011612.
  EXPECT_EQ(*GetString(json::Value(0.1f)), "0.1");
  EXPECT_EQ(*GetString(json::Value(1e20f)), "100000000000000000000");
  EXPECT_EQ(*GetInt(json::Value(-2.5f)), -2);
  EXPECT_EQ(*GetValueByType("", json::Value(0.5f)), json::Value(0.5));
  // Null is refused by all four conversions rather than read as zero or empty text.
  EXPECT_EQ(GetFloat(json::Value()).error().Text(), "不能转浮点数,数据类型未知或错误");
  EXPECT_EQ(GetInt(json::Value(json::Object())).error().Text(), "不能转整型,数据类型未知或错误");
  EXPECT_EQ(GetBool(json::Value()).error().Text(), "不能转布尔类型,数据类型未知或错误");
  EXPECT_EQ(GetString(json::Value()).error().Text(), "不能转字符串,数据类型未知或错误");
}

TEST(FieldType, PrintableName) {
  for (const char* t : {"string", "boolean", "integer", "float"}) EXPECT_EQ(FieldType(t).Name(), t);
  // Names are case sensitive.
  EXPECT_EQ(FieldType("Float").Name(), "UNKNOWN");
  EXPECT_EQ(FieldType().Name(), "UNKNOWN");
}

}  // namespace
}  // namespace sdk::utils::numberx
