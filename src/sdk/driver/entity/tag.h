/*
 * Describes one data point and the limits that apply to its values, as plain data with no logic of
 * its own. A Tag may carry a TagValue and a Range, and a Range may carry a list of RangeCondition
 * entries. Parts are declared before the types that hold them, because std::optional needs a
 * complete type. Settings that may be missing are optional, which keeps "not set" apart from a
 * real 0.
 */
#pragma once
// Data-point definitions: scaling, rounding, multiplier and range policy.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"

namespace sdk::driver::entity {

// Each of the four bounds can be absent on its own, so test a bound before reading it.
struct TagValue {
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> MinRaw;
  std::optional<double> MaxRaw;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        JSON_FIELD(TagValue, MinValue, "minValue"), JSON_FIELD(TagValue, MaxValue, "maxValue"),
        JSON_FIELD(TagValue, MinRaw, "minRaw"), JSON_FIELD(TagValue, MaxRaw, "maxRaw"));
  }
};

// Has room for both a pair of bounds and a single Value; nothing in the type ties the filled
// members to Condition.
struct RangeCondition {
  std::string Mode;       // "number", "delta", "rate"
  std::string Condition;  // "range", "greater", "less"
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> Value;
  bool DefaultCondition = false;
  std::string InvalidType;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(RangeCondition, Mode, "mode"),
                           JSON_FIELD(RangeCondition, Condition, "condition"),
                           JSON_FIELD(RangeCondition, MinValue, "minValue"),
                           JSON_FIELD(RangeCondition, MaxValue, "maxValue"),
                           JSON_FIELD(RangeCondition, Value, "value"),
                           JSON_FIELD(RangeCondition, DefaultCondition, "defaultCondition"),
                           JSON_FIELD(RangeCondition, InvalidType, "invalidType"));
  }
};

struct Range {
  std::string Method;  // "valid" or "invalid"
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  // An absent list and an empty list are different states.
  std::optional<std::vector<RangeCondition>> Conditions;
  std::string Active;  // "fixed", "latest", "discard", "boundary"
  std::optional<double> FixedValue;
  std::string InvalidAction;  // "save"
  static constexpr auto JsonFields() {
    return std::make_tuple(
        JSON_FIELD(Range, Method, "method"), JSON_FIELD(Range, MinValue, "minValue"),
        JSON_FIELD(Range, MaxValue, "maxValue"), JSON_FIELD(Range, Conditions, "conditions"),
        JSON_FIELD(Range, Active, "active"), JSON_FIELD(Range, FixedValue, "fixedValue"),
        JSON_FIELD(Range, InvalidAction, "invalidAction"));
  }
};

struct Tag {
  std::string ID;
  std::string Name;
  // The entity:: prefix is needed because this member, like Range below, hides the type of the
  // same name inside the struct.
  std::optional<entity::TagValue> TagValue;
  std::optional<std::int32_t> Fixed;
  std::optional<double> Mod;
  std::optional<entity::Range> Range;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Tag, ID, "id"), JSON_FIELD(Tag, Name, "name"),
                           JSON_FIELD(Tag, TagValue, "tagValue"), JSON_FIELD(Tag, Fixed, "fixed"),
                           JSON_FIELD(Tag, Mod, "mod"), JSON_FIELD(Tag, Range, "range"));
  }
};

}  // namespace sdk::driver::entity
