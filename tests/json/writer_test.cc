#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json.h"

namespace json {
namespace {

std::string Enc(const Value& v) {
  auto r = Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : std::string();
}

TEST(Writer, Numbers) {
  struct Case {
    Value v;
    const char* want;
  };
  const Case cases[] = {
      {3.0, "3"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {123456789.125, "123456789.125"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {std::uint64_t{18446744073709551615ull}, "18446744073709551615"},
      {true, "true"},
      {nullptr, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(c.v), c.want);
}

TEST(Writer, Float32UsesItsOwnWidth) {
  auto r = Marshal(0.1f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "0.1");
  EXPECT_EQ(*Marshal(1e-7f), "1e-7");
}

TEST(Writer, NonFiniteFailsTheDocument) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    Object o{{"a", 1}, {"b", d}};
    auto r = Marshal(Value(o));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find("unsupported value"), std::string::npos);
  }
}

TEST(Writer, Strings) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x08\x0c\x1f", 4), R"("\u0001\u0008\u000c\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"中文 ✓ 😀", "\"中文 ✓ 😀\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},                     // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},           // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(Value(c.in)), c.want) << c.in;
}

TEST(Writer, MapsSortKeysAndBytesAreBase64) {
  Object o;
  o.Set("b", 1);
  o.Set("a", Bytes{'h', 'i', '!'});
  o.Set("B", Array{});
  o.Set("é", Value());
  o.Set("c", Bytes{});
  EXPECT_EQ(Enc(Value(o)), R"({"B":[],"a":"aGkh","b":1,"c":"","é":null})");
  std::map<std::string, int> m{{"z", 1}, {"a", 2}};
  EXPECT_EQ(*Marshal(m), R"({"a":2,"z":1})");
  EXPECT_EQ(*Marshal(Bytes{0xff, 0xfe}), R"("//4=")");
}

}  // namespace
}  // namespace json
