#pragma once
// Scaling, rounding and multiplier of a reading (Value) and the range policy that decides what
// is published for it (Range, with the conditions and invalidConditions evaluators). All
// arithmetic is exact decimal; pure functions, safe from any thread.

#include <optional>
#include <string>

#include "sdk/driver/convert/decimal.h"
#include "sdk/driver/entity/tag.h"

namespace sdk::driver::convert {

struct RangeResult {
  std::optional<double> value;     // what is published; none: nothing
  std::optional<double> rejected;  // the rejected reading, published under "<id>__invalid"
  std::string invalid_type;
  bool save = false;  // whether `value` becomes the stored previous value
};

Decimal Value(const entity::Tag& tag, const Decimal& reading);

RangeResult Range(const entity::Range* policy, const std::optional<Decimal>& previous,
                  const std::optional<Decimal>& value);

// Method "valid": a reading is valid when a condition accepts it. The invalid type is empty.
RangeResult conditions(const entity::Range* policy, const std::optional<Decimal>& previous,
                       const std::optional<Decimal>& value);

// Method "invalid": a reading is invalid when a condition matches it.
RangeResult invalidConditions(const entity::Range* policy, const std::optional<Decimal>& previous,
                              const std::optional<Decimal>& value);

}  // namespace sdk::driver::convert
