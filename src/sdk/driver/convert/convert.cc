/*
 * Turns a raw reading into a scaled value and decides what is published for it. Value clamps or
 * scales a reading, rounds it and applies the multiplier. Range judges a value against a plain
 * minimum and maximum or hands it to a condition evaluator, using the previous value for changes
 * and percentages. Both evaluators share Measure and Test, but a match means acceptance in one and
 * rejection in the other. No previous value is kept here: the caller supplies it, and the save
 * flag in the result tells whether to store the new one.
 */
#include "sdk/driver/convert/convert.h"

namespace sdk::driver::convert {
namespace {

using entity::RangeCondition;

const Decimal& Hundred() {
  static const Decimal h = Decimal::FromInt(100);
  return h;
}

// The measure of a condition: the reading, its change, or its change in percent. None when
// the condition is to be skipped.
std::optional<Decimal> Measure(const RangeCondition& c, const std::optional<Decimal>& previous,
                               const Decimal& value) {
  if (c.Mode == "number") return value;
  if (c.Mode == "delta") {
    // A skipped condition never matches. A first reading therefore passes invalidConditions, but
    // conditions rejects it when its whole list needs a previous value.
    if (!previous) return std::nullopt;
    return value - *previous;
  }
  if (c.Mode == "rate") {
    // Decimal division by zero yields zero, which would look like an unchanged reading, so a zero
    // base is skipped instead.
    if (!previous || previous->IsZero()) return std::nullopt;
    // The sign depends on the previous value too: 200 to 220 gives 10, while -50 to -40 gives -20.
    return (value - *previous) / *previous * Hundred();
  }
  return std::nullopt;
}

// Range limits are inclusive, while greater and less are strict. A condition with a missing limit
// or an unknown name matches nothing.
bool Test(const RangeCondition& c, const Decimal& d) {
  if (c.Condition == "range") {
    if (!c.MinValue || !c.MaxValue) return false;
    return Decimal::FromDouble(*c.MinValue) <= d && d <= Decimal::FromDouble(*c.MaxValue);
  }
  if (c.Condition == "greater") return c.Value && d > Decimal::FromDouble(*c.Value);
  if (c.Condition == "less") return c.Value && d < Decimal::FromDouble(*c.Value);
  return false;
}

const std::vector<RangeCondition>& ConditionsOf(const entity::Range& r) {
  // The static empty list lets the function return a reference even when the policy has no
  // conditions.
  static const std::vector<RangeCondition> kNone;
  return r.Conditions ? *r.Conditions : kNone;
}

// p × (1 + x ÷ 100)
double RateBoundary(const Decimal& p, double x) {
  // Inverts the rate formula of Measure: a previous value of 200 and a limit of 10 give 220, whose
  // rate is again 10.
  return (p * (Decimal::FromInt(1) + Decimal::FromDouble(x) / Hundred())).ToDouble();
}

// The replacement that "boundary" publishes, from the default condition.
std::optional<double> Boundary(const RangeCondition& c, const std::optional<Decimal>& previous,
                               const Decimal& value) {
  const double v = value.ToDouble();
  const bool threshold = c.Condition == "greater" || c.Condition == "less";
  if (c.Mode == "number") {
    if (c.Condition == "range") {
      if (!c.MinValue || !c.MaxValue) return std::nullopt;
      if (value < Decimal::FromDouble(*c.MinValue)) return *c.MinValue;
      if (value > Decimal::FromDouble(*c.MaxValue)) return *c.MaxValue;
      return std::nullopt;
    }
    // The threshold itself is published, although the strict comparison in Test would not accept
    // it: greater than 10 with a reading of 8 gives 10.
    if (threshold && c.Value) return *c.Value;
    return std::nullopt;
  }
  if (c.Mode == "delta") {
    // A first reading has no base to limit the change from, so it goes out unchanged and can serve
    // as the base for the next one.
    if (!previous) return v;
    const Decimal d = value - *previous;
    if (c.Condition == "range") {
      if (!c.MinValue || !c.MaxValue) return std::nullopt;
      if (d < Decimal::FromDouble(*c.MinValue)) {
        return (*previous + Decimal::FromDouble(*c.MinValue)).ToDouble();
      }
      // With a previous value of 50, limits -5 and 5 and a reading of 60, the change of 10 is cut
      // to 5 and 55 is published.
      if (d > Decimal::FromDouble(*c.MaxValue)) {
        return (*previous + Decimal::FromDouble(*c.MaxValue)).ToDouble();
      }
      return std::nullopt;
    }
    if (threshold && c.Value) return (*previous + Decimal::FromDouble(*c.Value)).ToDouble();
    return std::nullopt;
  }
  if (c.Mode == "rate") {
    if (!previous || previous->IsZero()) return v;
    const Decimal d = (value - *previous) / *previous * Hundred();
    if (c.Condition == "range") {
      if (!c.MinValue || !c.MaxValue) return std::nullopt;
      if (d < Decimal::FromDouble(*c.MinValue)) return RateBoundary(*previous, *c.MinValue);
      if (d > Decimal::FromDouble(*c.MaxValue)) return RateBoundary(*previous, *c.MaxValue);
      return std::nullopt;
    }
    if (threshold && c.Value) return RateBoundary(*previous, *c.Value);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<double> ToDouble(const std::optional<Decimal>& d) {
  if (!d) return std::nullopt;
  return d->ToDouble();
}

}  // namespace

Decimal Value(const entity::Tag& tag, const Decimal& reading) {
  Decimal value = reading;
  if (tag.TagValue) {
    const auto& tv = *tag.TagValue;
    Decimal clamped = reading;
    // Each raw limit works alone, so a tag with just one of them is clamped on that side.
    if (tv.MinRaw && clamped < Decimal::FromDouble(*tv.MinRaw)) {
      clamped = Decimal::FromDouble(*tv.MinRaw);
    }
    if (tv.MaxRaw && clamped > Decimal::FromDouble(*tv.MaxRaw)) {
      clamped = Decimal::FromDouble(*tv.MaxRaw);
    }
    value = clamped;
    // Scaling needs all four limits and replaces the clamped value: raw 0 to 100 onto 0 to 10
    // turns 120 into 12. With equal raw limits the divisor would be zero, so the clamped reading
    // stands.
    if (tv.MinValue && tv.MaxValue && tv.MinRaw && tv.MaxRaw && *tv.MaxRaw != *tv.MinRaw) {
      // From the reading itself: outside the raw range the scale extrapolates.
      const Decimal min_raw = Decimal::FromDouble(*tv.MinRaw);
      const Decimal min_value = Decimal::FromDouble(*tv.MinValue);
      value = (reading - min_raw) / (Decimal::FromDouble(*tv.MaxRaw) - min_raw) *
                  (Decimal::FromDouble(*tv.MaxValue) - min_value) +
              min_value;
    }
  }
  // Rounding comes before the multiplier, so the result can have more decimals than Fixed: 2.345
  // with Fixed 2 and Mod 0.1 becomes 2.35, then 0.235.
  if (tag.Fixed) value = value.Round(*tag.Fixed);
  if (tag.Mod) value = value * Decimal::FromDouble(*tag.Mod);
  return value;
}

RangeResult Range(const entity::Range* policy, const std::optional<Decimal>& previous,
                  const std::optional<Decimal>& value) {
  if (!value) return {};
  const double v = value->ToDouble();
  if (policy == nullptr) return {v, std::nullopt, "", false};
  // When both limits are set they decide alone and Method is not consulted. A single limit has no
  // effect.
  if (policy->MinValue && policy->MaxValue) {
    const Decimal min = Decimal::FromDouble(*policy->MinValue);
    const Decimal max = Decimal::FromDouble(*policy->MaxValue);
    if (min <= *value && *value <= max) return {v, std::nullopt, "", false};
    std::optional<double> out;
    if (policy->Active == "fixed") {
      out = policy->FixedValue ? *policy->FixedValue : v;
    } else if (policy->Active == "latest") {
      // Without a previous value nothing is published, unlike in the condition evaluators, which
      // fall back to the reading.
      out = ToDouble(previous);
    } else if (policy->Active == "discard") {
      out = std::nullopt;
    } else if (policy->Active == "boundary") {
      out = *value < min ? *policy->MinValue : *policy->MaxValue;
    } else {
      out = v;
    }
    return {out, std::nullopt, "", false};
  }
  if (policy->Method == "valid") {
    RangeResult r = conditions(policy, previous, value);
    r.invalid_type.clear();
    return r;
  }
  if (policy->Method == "invalid") return invalidConditions(policy, previous, value);
  return {v, std::nullopt, "", false};
}

RangeResult conditions(const entity::Range* policy, const std::optional<Decimal>& previous,
                       const std::optional<Decimal>& value) {
  if (!value) return {};
  const double v = value->ToDouble();
  // Without this check an empty list would reject every reading, since no condition could accept
  // it.
  if (policy == nullptr || ConditionsOf(*policy).empty()) return {v, std::nullopt, "", true};
  const RangeCondition* fallback = nullptr;
  for (const auto& c : ConditionsOf(*policy)) {
    // A rejection means the whole list was walked, so with several default conditions the last one
    // supplies the boundary.
    if (c.DefaultCondition) fallback = &c;
    auto d = Measure(c, previous, *value);
    if (d && Test(c, *d)) return {v, std::nullopt, "", true};
  }
  RangeResult r;
  // The reading is rejected from here on. The value stays empty for an Active with no branch
  // below, such as discard, for fixed without a FixedValue and for boundary without a default
  // condition.
  r.save = true;
  if (policy->InvalidAction == "save") r.rejected = v;
  if (policy->Active == "fixed") {
    r.value = policy->FixedValue;
  } else if (policy->Active == "latest") {
    r.value = previous ? previous->ToDouble() : v;
  } else if (policy->Active == "boundary" && fallback != nullptr) {
    r.value = Boundary(*fallback, previous, *value);
  }
  return r;
}

RangeResult invalidConditions(const entity::Range* policy, const std::optional<Decimal>& previous,
                              const std::optional<Decimal>& value) {
  if (!value) return {};
  const double v = value->ToDouble();
  if (policy == nullptr || ConditionsOf(*policy).empty()) return {v, std::nullopt, "", true};
  const RangeCondition* match = nullptr;
  for (const auto& c : ConditionsOf(*policy)) {
    auto d = Measure(c, previous, *value);
    if (d && Test(c, *d)) {
      // The first match decides, so list order selects the InvalidType reported when several
      // conditions fit.
      match = &c;
      break;
    }
  }
  if (match == nullptr) return {v, std::nullopt, "", true};
  RangeResult r;
  r.save = true;
  r.invalid_type = match->InvalidType;
  if (policy->InvalidAction == "save") r.rejected = v;
  // Boundary has no branch here, so it publishes no value, just like discard.
  if (policy->Active == "latest") {
    r.value = previous ? previous->ToDouble() : v;
  } else if (policy->Active == "fixed") {
    r.value = policy->FixedValue;
  }
  return r;
}

}  // namespace sdk::driver::convert
