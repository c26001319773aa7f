/*
 * Checks duration text against a table of accepted and refused inputs, then formats values and
 * parses the result back to show that both directions agree.
 */
#include "json/duration.h"

#include <gtest/gtest.h>

namespace json {
namespace {

using namespace std::chrono_literals;

TEST(Duration, Parse) {
  struct Case {
    const char* text;
    bool ok;
    Duration want;
  };
  // Refused rows carry 0ns as filler that is not compared. 2562047h is about 9.22337e18 ns, just
  // under the signed 64-bit limit of about 9.22337204e18, while 99999999999h is far beyond it.
  const Case cases[] = {
      {"0", true, 0ns},       {"60s", true, 60s},      {"600s", true, 600s},
      {"1h30m", true, 90min}, {"1.5ms", true, 1500us}, {"-2m", true, -120s},
      {"300ms", true, 300ms}, {"1µs", true, 1us},      {"2562047h", true, 2562047h},
      {".5s", true, 500ms},   {"60", false, 0ns},      {"", false, 0ns},
      {"s", false, 0ns},      {"1x", false, 0ns},      {"99999999999h", false, 0ns},
      {"1.s", true, 1s},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
  EXPECT_EQ(ParseDuration("60").error().Text(), "time: missing unit in duration \"60\"");
}

TEST(Duration, FormatReadsBack) {
  EXPECT_EQ(FormatDuration(0ns), "0s");
  EXPECT_EQ(FormatDuration(600s), "10m0s");
  EXPECT_EQ(FormatDuration(1500us), "1.5ms");
  EXPECT_EQ(FormatDuration(60ns), "60ns");
  EXPECT_EQ(FormatDuration(-90min - 500ms), "-1h30m0.5s");
  // 25h + 1ns joins a large unit to the smallest one, so dropping a single nanosecond in either
  // direction fails.
  for (Duration d : std::initializer_list<Duration>{1ns, 999us, 61s, 25h + 1ns})
    EXPECT_EQ(*ParseDuration(FormatDuration(d)), d);
}

}  // namespace
}  // namespace json
