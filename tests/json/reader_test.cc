/*
 * Exercises the two ways into the JSON reader: Parse, which yields a Value tree, and Unmarshal,
 * which fills a typed target. Parse returns a result that must be ok before it is dereferenced.
 * Unmarshal returns an error that tests true on failure, so ASSERT_FALSE here means success.
 */
#include <gtest/gtest.h>

#include "json/json.h"

namespace json {
namespace {

TEST(Reader, RefusesBadDocuments) {
  // Each row breaks the grammar, the text encoding or the number range: 01 has a leading zero,
  // \xff is not valid UTF-8, and 1e400 exceeds a double.
  const char* bad[] = {
      "",    "{",        "[1,]",    "{\"a\" 1}",    "01",  "1 2", "{} x",
      "nul", "\"\xff\"", "[1e400]", "\"\\ud800\"x", "NaN", "'a'", "{a:1}",
  };
  for (const char* doc : bad) {
    auto r = Parse(doc);
    EXPECT_FALSE(r.ok()) << doc;
    if (!r.ok()) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(r.error().Text().rfind("json: ", 0), 0u) << r.error().Text();
    }
  }
}

TEST(Reader, AcceptsWhiteSpaceAroundTheValue) {
  auto r = Parse(" \n\t{\"a\":[1,2.5,\"x\",true,null]} \r\n");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto& a = r->as_object().Find("a")->as_array();
  EXPECT_EQ(a[0].as_int(), 1);
  EXPECT_EQ(a[1].as_double(), 2.5);
}

TEST(Reader, NestingIsBounded) {
  // Brackets are balanced in both strings, so depth alone decides: kMaxDepth + 1 levels fail and
  // exactly kMaxDepth pass.
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  auto r = Parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("max depth"), std::string::npos);
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok).ok());
}

// Unlike Parse, which gives an integer for 1, Unmarshal into a Value stores numbers as doubles at
// every level. The big value rounds to 2^64, as does the expected literal.
TEST(Reader, AnyValueTakesNumbersAsDoubles) {
  Value v;
  ASSERT_FALSE(Unmarshal(R"({"i":1,"big":18446744073709551615,"o":{"n":[2]}})", v));
  const auto& o = v.as_object();
  EXPECT_EQ(o.Find("i")->kind(), Value::Kind::kDouble);
  EXPECT_EQ(o.Find("big")->as_double(), 18446744073709551615.0);
  EXPECT_EQ(o.Find("o")->as_object().Find("n")->as_array()[0].kind(), Value::Kind::kDouble);
}

TEST(Reader, IntegersMustBeWholeAndInRange) {
  struct Case {
    const char* doc;
    bool ok;
    std::int64_t want;
  };
  // The value counts, not the spelling: 2.0 and 1e2 are whole and accepted, while 9.3e18 is whole
  // but above the int64 maximum of about 9.22e18.
  const Case cases[] = {
      {"5", true, 5},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"2.0", true, 2},
      {"1e2", true, 100},
      {"9223372036854775808", false, 0},
      {"9.3e18", false, 0},
      {"1.5", false, 0},
      {"\"5\"", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    std::int64_t v = 0;
    auto err = Unmarshal(c.doc, v);
    EXPECT_EQ(!err, c.ok) << c.doc << ": " << err.Text();
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.doc;
    }
  }
  std::uint8_t small = 0;
  EXPECT_TRUE(Unmarshal("256", small));
  EXPECT_TRUE(Unmarshal("-1", small));
  EXPECT_FALSE(Unmarshal("255", small));
  EXPECT_EQ(small, 255);
  std::int32_t i32 = 0;
  auto err = Unmarshal("2147483648", i32);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal number 2147483648 into value of type int32");
}

}  // namespace
}  // namespace json
