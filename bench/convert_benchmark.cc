// One numeric reading through scaling, rounding, multiplier and a delta range condition.

#include <benchmark/benchmark.h>

#include "sdk/driver/convert/convert.h"

namespace {

using namespace sdk::driver;

void BM_ValueAndRange(benchmark::State& state) {
  entity::Tag tag;
  tag.TagValue = entity::TagValue{0, 10, 0, 4095};
  tag.Fixed = 2;
  tag.Mod = 1.5;
  tag.Range = entity::Range{};
  tag.Range->Method = "valid";
  tag.Range->Active = "boundary";
  tag.Range->Conditions =
      std::vector<entity::RangeCondition>{{"delta", "range", -5, 5, std::nullopt, true, ""}};
  // The delta condition needs an earlier value to compare with. It is converted once, outside the
  // loop, while the reading's own FromDouble is part of the timing.
  const auto previous = convert::Decimal::FromDouble(7.25);
  double reading = 2048.5;
  for (auto _ : state) {
    auto value = convert::Value(tag, convert::Decimal::FromDouble(reading));
    // Range gets the converted value rather than the raw reading, so both calls are timed as one
    // chain.
    auto r = convert::Range(&*tag.Range, previous, value);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValueAndRange);

}  // namespace
