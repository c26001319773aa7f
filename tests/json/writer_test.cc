/*
 * Pins the exact text the JSON writer gives for numbers, strings, bytes and objects. The table
 * tests pass values through Enc, which calls Marshal and turns an error into a test failure, while
 * tests that expect an error call Marshal directly. One longer test feeds pseudo-random doubles to
 * AppendDouble and checks the text against strtod and to_chars, which reaches far more values than
 * a table can.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "json/json.h"

namespace json {
namespace {

// A failed Marshal gives an empty string after the failed expectation, so the remaining rows of a
// table still run.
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
  // Plain notation runs from 1e-6 up to, but not including, 1e21, hence the rows on both sides of
  // each bound. The smallest int64 is built as -max - 1 because 9223372036854775808 does not fit
  // the signed type before the minus applies.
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
      {1152921504606846976.0, "1152921504606847000"},  // shortest digits, then zeros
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
  // Widened to double, 0.1f would print as 0.10000000149011612, so the digits have to be chosen at
  // float width.
  auto r = Marshal(0.1f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "0.1");
  EXPECT_EQ(*Marshal(1e-7f), "1e-7");
  EXPECT_EQ(Enc(Value(Object{{"f", 0.1f}})), R"({"f":0.1})");
  EXPECT_FALSE(Marshal(Value(std::numeric_limits<float>::infinity())).ok());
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
      {"\xc3", R"("\ufffd")"},                      // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong form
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
  // Keys sort by their UTF-8 bytes, not by alphabet: B (0x42) comes before a (0x61), and é (first
  // byte 0xc3) comes last.
  EXPECT_EQ(Enc(Value(o)), R"({"B":[],"a":"aGkh","b":1,"c":"","é":null})");
  std::map<std::string, int> m{{"z", 1}, {"a", 2}};
  EXPECT_EQ(*Marshal(m), R"({"a":2,"z":1})");
  EXPECT_EQ(*Marshal(Bytes{0xff, 0xfe}), R"("//4=")");
}

}  // namespace
}  // namespace json

namespace json {
namespace {

// The plain and exponent forms must read back as the same value and use the shortest digits,
// which is what to_chars gives in its shortest mode.
TEST(Writer, DoublesMatchShortestRoundTripOnRandomBits) {
  // Xorshift never leaves zero, so the seed must be non-zero; a fixed one repeats the same values
  // on each run.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 200000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    double d;
    std::memcpy(&d, &x, sizeof d);
    if (!std::isfinite(d)) continue;
    // The shift keeps 53 bits, which a double holds exactly, and the factor 2^-20 brings the value
    // below 2^33.
    if (i % 3 == 0) d = std::ldexp(static_cast<double>(x >> 11), -20);  // plain-range values
    std::string got;
    AppendDouble(got, d);
    EXPECT_EQ(std::strtod(got.c_str(), nullptr), d) << got;
    // Same significant digits as the shortest scientific form.
    char buf[64];
    auto r = std::to_chars(buf, buf + 64, d, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    auto digits_of = [](std::string t) {
      auto e = t.find_first_of("eE");
      if (e != std::string::npos) t.erase(e);
      std::string ds;
      for (char c : t) {
        if (c >= '0' && c <= '9') ds.push_back(c);
      }
      // For a text of zeros the search gives npos, which min cuts to the length, so zero ends as
      // an empty string.
      ds.erase(0, std::min(ds.find_first_not_of('0'), ds.size()));
      while (!ds.empty() && ds.back() == '0') ds.pop_back();
      return ds;
    };
    std::string want = digits_of(sci);
    double a = std::fabs(d);
    bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    EXPECT_EQ(got.find('e') != std::string::npos, exp) << got;
    EXPECT_EQ(got.find("e-0"), std::string::npos) << got;
    got = digits_of(got);
    ASSERT_EQ(got, want) << d;
  }
}

}  // namespace
}  // namespace json

namespace json {
namespace {

TEST(Writer, RepeatedKeysOfAReadDocumentKeepTheLast) {
  auto doc = Parse(R"({"b":1,"a":1,"b":2,"a":3})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*Marshal(*doc), R"({"a":3,"b":2})");
}

}  // namespace
}  // namespace json
