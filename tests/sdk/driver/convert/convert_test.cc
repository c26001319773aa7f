/*
 * Checks the path of a reading from decimal arithmetic through tag scaling to the range policy
 * that decides what is published. Value scales, rounds and multiplies a reading; Range then
 * accepts it, replaces it or withholds it, and reports whether to save it, the rejected reading
 * and the type of the matching invalid condition. Small builders make tags and policies, and
 * tables of named cases run them with an optional previous value. Doubles are compared exactly,
 * because the decimal type is meant to leave no binary rounding noise.
 */
#include "sdk/driver/convert/convert.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sdk::driver::convert {
namespace {

using entity::Range;
using entity::RangeCondition;
using entity::Tag;
using entity::TagValue;

Decimal D(double v) {
  return Decimal::FromDouble(v);
}
std::optional<Decimal> Opt(double v) {
  return Decimal::FromDouble(v);
}
// Stands for a missing previous value as well as for a missing reading.
constexpr std::optional<Decimal> kNone = std::nullopt;

TEST(Decimal, ExactArithmetic) {
  EXPECT_EQ((D(0.1) + D(0.2)).ToDouble(), 0.3);  // not 0.30000000000000004
  // Quotients keep 16 decimal places and round the last digit away from zero, so 2/3 ends in 7 and
  // -2/3 mirrors it.
  EXPECT_EQ((D(1) / D(3)).ToString(), "3333333333333333e-16");
  EXPECT_EQ((D(2) / D(3)).ToString(), "6666666666666667e-16");
  EXPECT_EQ((D(-2) / D(3)).ToString(), "-6666666666666667e-16");
  // The double nearest 2.675 lies slightly below it, so binary rounding would give 2.67. Rounding
  // its shortest decimal form, half away from zero, gives 2.68.
  EXPECT_EQ(D(2.675).Round(2).ToDouble(), 2.68);
  EXPECT_EQ(D(-2.675).Round(2).ToDouble(), -2.68);
  EXPECT_EQ(D(545).Round(-1).ToDouble(), 550);
  // Rounds once, straight to tens. Going through 545 first would wrongly give 550.
  EXPECT_EQ(D(544.9).Round(-1).ToDouble(), 540);
  // Extreme place counts must give a result: rounding far left of the number leaves 0, far right
  // leaves it unchanged.
  EXPECT_EQ(D(1.5).Round(-2000000000).ToDouble(), 0);
  EXPECT_EQ(D(1.5).Round(2000000000).ToDouble(), 1.5);
  EXPECT_EQ(Decimal::FromUint(18446744073709551615ull).ToDouble(), 18446744073709551615.0);
  EXPECT_EQ(Decimal::FromInt(std::numeric_limits<std::int64_t>::min()).ToDouble(),
            -9223372036854775808.0);
  EXPECT_EQ(Decimal::FromFloat(0.1f).ToDouble(), 0.1);  // shortest at the float's own width
  // The product, 1e600, does not fit a double, so the comparison has to stay in decimal.
  EXPECT_TRUE(D(1e300) * D(1e300) > D(1e308));
  EXPECT_TRUE(D(0.1) < D(0.10000000000000002));
}

// Coefficients past 128 bits move to the unbounded form and back without losing a digit.
TEST(Decimal, LargeCoefficients) {
  // Seventeen digits with 16 decimals: the square still fits 128 bits, but the cube has a 49-digit
  // coefficient, past 2^128 (about 3.4e38).
  const Decimal x = D(1.2345678901234567);
  const Decimal cube = x * x * x;
  EXPECT_EQ(cube.ToString(), "1881676372353657365540113037947765129148590562263e-48");
  EXPECT_TRUE(cube / (x * x) == x);
  EXPECT_TRUE(cube + D(1) - cube == D(1));
  EXPECT_TRUE(cube - cube == D(0));
  EXPECT_TRUE(cube < cube + D(1e-300));
  EXPECT_TRUE(D(-1) * cube < D(0));
  EXPECT_EQ(cube.Round(2).ToString(), "188e-2");
  EXPECT_EQ(cube.ToDouble(), 1.8816763723536574);
  // Aligning exponents 40 places apart overflows the small form.
  const Decimal wide = D(1e20) + D(1e-20);
  // At exponent -20 the sum is 10^40 + 1 units. A double drops the final 1, while the decimal
  // keeps it for the subtraction and comparison below.
  EXPECT_EQ(wide.ToDouble(), 1e20);
  EXPECT_TRUE(wide - D(1e20) == D(1e-20));
  EXPECT_TRUE(wide > D(1e20));
  EXPECT_EQ((D(1) / D(1e-30)).ToDouble(), 1e30);
  // About 3.3e-61 vanishes at 16 decimal places, yet the zero keeps its exponent.
  EXPECT_EQ((D(1e-30) / D(3e30)).ToString(), "0e-16");
}

// Takes the raw bounds first, while TagValue is initialised with the value bounds first; keep the
// swap below in step with both.
Tag Scaled(std::optional<double> min_raw, std::optional<double> max_raw,
           std::optional<double> min_value, std::optional<double> max_value) {
  Tag t;
  t.TagValue = TagValue{min_value, max_value, min_raw, max_raw};
  return t;
}

// A full set of bounds maps linearly, even outside the raw range: 150 on 0..100 to 0..10 gives 15.
// Without maxValue the reading is only clamped to the raw bounds, and equal raw bounds, which
// leave no span to divide by, give that bound. Rounding comes before the multiplier: 1.25 becomes
// 1.3, then 3.9, whereas multiplying first would give 3.75 and then 3.8.
TEST(Value, ScalingRoundingMultiplier) {
  struct Case {
    const char* name;
    Tag tag;
    double reading;
    double want;
  };
  Tag fixed2;
  fixed2.Fixed = 2;
  Tag fixed_minus1;
  fixed_minus1.Fixed = -1;
  Tag fixed1_mod3;
  fixed1_mod3.Fixed = 1;
  fixed1_mod3.Mod = 3;
  Tag mod_only;
  mod_only.Mod = 0.1;
  const Case cases[] = {
      {"scaled", Scaled(0, 100, 0, 10), 50, 5},
      {"extrapolated", Scaled(0, 100, 0, 10), 150, 15},
      {"clamped above without maxValue", Scaled(0, 100, 0, std::nullopt), 150, 100},
      {"clamped below without maxValue", Scaled(0, 100, 0, std::nullopt), -3, 0},
      {"equal raw bounds below", Scaled(5, 5, 0, 10), 3, 5},
      {"equal raw bounds above", Scaled(5, 5, 0, 10), 7, 5},
      {"no tagValue", Tag{}, 1.25, 1.25},
      {"fixed 2 up", fixed2, 2.675, 2.68},
      {"fixed 2 negative", fixed2, -2.675, -2.68},
      {"fixed -1", fixed_minus1, 545, 550},
      {"fixed 1 mod 3", fixed1_mod3, 1.25, 3.9},
      {"mod exact", mod_only, 3, 0.3},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(c.tag, D(c.reading)).ToDouble(), c.want) << c.name;
}

// Sets both bounds and no method, which selects the plain range check.
Range Simple(double min, double max, const char* active) {
  Range r;
  r.MinValue = min;
  r.MaxValue = max;
  r.Active = active;
  return r;
}

// Both bounds are inclusive, and Active matters only outside them. Its names are case-sensitive,
// so "Discard" is unknown and lets 120 through. A plain range asks for no save and reports no
// rejected reading, even when it discards one.
TEST(Range, SimpleRange) {
  struct Case {
    const char* name;
    Range policy;
    std::optional<Decimal> previous;
    double value;
    std::optional<double> want;
  };
  Range fixed_with = Simple(0, 100, "fixed");
  fixed_with.FixedValue = -1;
  const Case cases[] = {
      {"inclusive max", Simple(0, 100, "discard"), kNone, 100, 100},
      {"inclusive min", Simple(0, 100, "discard"), kNone, 0, 0},
      {"boundary above", Simple(0, 100, "boundary"), kNone, 120, 100},
      {"boundary below", Simple(0, 100, "boundary"), kNone, -5, 0},
      {"fixed without fixedValue passes", Simple(0, 100, "fixed"), kNone, 120, 120},
      {"fixed with fixedValue", fixed_with, kNone, 120, -1},
      {"latest without previous", Simple(0, 100, "latest"), kNone, 120, std::nullopt},
      {"latest with previous", Simple(0, 100, "latest"), Opt(42), 120, 42},
      {"discard", Simple(0, 100, "discard"), kNone, 120, std::nullopt},
      {"unknown active passes", Simple(0, 100, "Discard"), kNone, 120, 120},
  };
  for (const auto& c : cases) {
    // Qualified because the unqualified name is the entity type brought in above.
    RangeResult r = convert::Range(&c.policy, c.previous, D(c.value));
    EXPECT_EQ(r.value, c.want) << c.name;
    EXPECT_FALSE(r.save) << c.name;
    EXPECT_FALSE(r.rejected) << c.name;
    EXPECT_EQ(r.invalid_type, "") << c.name;
  }
  EXPECT_EQ(convert::Range(nullptr, kNone, D(7)).value, 7);
  EXPECT_FALSE(convert::Range(nullptr, kNone, kNone).value);
}

RangeCondition Cond(const char* mode, const char* condition, std::optional<double> min,
                    std::optional<double> max, std::optional<double> value, bool fallback = false,
                    const char* type = "") {
  return RangeCondition{mode, condition, min, max, value, fallback, type};
}

// Leaves the bounds unset, so that the conditions decide.
Range Method(const char* method, std::vector<RangeCondition> cs, const char* active,
             const char* invalid_action = "") {
  Range r;
  r.Method = method;
  r.Conditions = std::move(cs);
  r.Active = active;
  r.InvalidAction = invalid_action;
  return r;
}

TEST(Range, ValidConditions) {
  struct Case {
    const char* name;
    Range policy;
    std::optional<Decimal> previous;
    double value;
    std::optional<double> want;
    std::optional<double> rejected;
  };
  Range only_min = Method("valid", {Cond("number", "greater", {}, {}, 10)}, "discard");
  only_min.MinValue = 0;  // one bound only: the method decides
  Range delta_boundary =
      Method("valid", {Cond("delta", "range", -5, 5, {}, true)}, "boundary", "save");
  Range rate_zero = Method("valid", {Cond("rate", "range", -10, 10, {})}, "latest");
  Range rate_boundary = Method("valid", {Cond("rate", "range", -10, 10, {}, true)}, "boundary");
  Range number_boundary = Method("valid", {Cond("number", "less", {}, {}, 50, true)}, "boundary");
  Range fixed_none = Method("valid", {Cond("number", "less", {}, {}, 50)}, "fixed");
  Range no_default = Method("valid", {Cond("number", "less", {}, {}, 50)}, "boundary");
  const Case cases[] = {
      {"only minValue: 5 rejected", only_min, kNone, 5, std::nullopt, std::nullopt},
      {"only minValue: 15 accepted", only_min, kNone, 15, 15, std::nullopt},
      {"delta boundary above", delta_boundary, Opt(100), 110, 105, 110},
      {"delta boundary below", delta_boundary, Opt(100), 92, 95, 92},
      {"delta within", delta_boundary, Opt(100), 103, 103, std::nullopt},
      {"delta without previous: boundary gives the reading", delta_boundary, kNone, 110, 110, 110},
      {"rate with previous 0 is skipped: invalid, latest gives the previous", rate_zero, Opt(0), 7,
       0, std::nullopt},
      {"rate without previous: invalid, latest gives the reading", rate_zero, kNone, 7, 7,
       std::nullopt},
      {"rate boundary", rate_boundary, Opt(200), 260, 220, std::nullopt},
      {"number threshold boundary", number_boundary, kNone, 70, 50, std::nullopt},
      {"fixed without fixedValue publishes nothing", fixed_none, kNone, 70, std::nullopt,
       std::nullopt},
      {"boundary without default condition", no_default, kNone, 70, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    RangeResult r = convert::Range(&c.policy, c.previous, D(c.value));
    EXPECT_EQ(r.value, c.want) << c.name;
    EXPECT_EQ(r.rejected, c.rejected) << c.name;
    EXPECT_TRUE(r.save) << c.name;
    EXPECT_EQ(r.invalid_type, "") << c.name;
  }
  // With no conditions there is nothing to fail, so the reading passes and is saved.
  Range empty = Method("valid", {}, "discard");
  EXPECT_EQ(conditions(&empty, kNone, D(3)).value, 3);
  EXPECT_TRUE(conditions(&empty, kNone, D(3)).save);
}

// Here a match rejects the reading, and the first matching condition names the type: 120 exceeds
// both limits and reports A, 60 exceeds only the second and reports B, and 10 matches neither and
// passes.
TEST(Range, InvalidConditions) {
  Range policy = Method("invalid",
                        {Cond("number", "greater", {}, {}, 100, false, "A"),
                         Cond("number", "greater", {}, {}, 50, false, "B")},
                        "discard", "save");
  RangeResult r120 = convert::Range(&policy, kNone, D(120));
  EXPECT_FALSE(r120.value);
  EXPECT_EQ(r120.rejected, 120);
  EXPECT_EQ(r120.invalid_type, "A");
  EXPECT_TRUE(r120.save);
  EXPECT_EQ(convert::Range(&policy, kNone, D(60)).invalid_type, "B");
  RangeResult r10 = convert::Range(&policy, kNone, D(10));
  EXPECT_EQ(r10.value, 10);
  EXPECT_TRUE(r10.save);
  EXPECT_EQ(r10.invalid_type, "");

  policy.Active = "latest";
  EXPECT_EQ(convert::Range(&policy, kNone, D(120)).value, 120);  // no previous: the reading passes
  EXPECT_EQ(convert::Range(&policy, Opt(7), D(120)).value, 7);
  policy.Active = "boundary";
  EXPECT_FALSE(convert::Range(&policy, Opt(7), D(120)).value);
  policy.Active = "fixed";
  policy.FixedValue = 1;
  EXPECT_EQ(convert::Range(&policy, kNone, D(120)).value, 1);
}

TEST(Range, UnknownMethodPassesTheReading) {
  // Method names are case-sensitive. Under "valid", 5 would fail the greater-than-100 condition
  // and be discarded; the unknown "Valid" passes it and requests no save.
  Range policy = Method("Valid", {Cond("number", "greater", {}, {}, 100)}, "discard");
  RangeResult r = convert::Range(&policy, kNone, D(5));
  EXPECT_EQ(r.value, 5);
  EXPECT_FALSE(r.save);
}

}  // namespace
}  // namespace sdk::driver::convert
