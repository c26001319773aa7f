// Start-up configuration decoding: reading a file of many keys and decoding it must stay linear
// in the number of keys.

#include <benchmark/benchmark.h>

#include <string>

#include "sdk/driver/config.h"
#include "sdk/driver/config_reader.h"
#include "sdk/driver/startup.h"

namespace {

// Builds the YAML text with n entries below `extra`: for n = 2 the three fixed lines are followed
// by `  key0: 0` and `  key1: 1`. The two-space indent is what makes them children of `extra`.
std::string ManyKeys(int n) {
  std::string yaml = "serviceId: s1\ndriver: {id: d1, name: n1}\nextra:\n";
  for (int i = 0; i < n; ++i) yaml += "  key" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  return yaml;
}

void BM_ConfigDecode(benchmark::State& state) {
  const std::string yaml = ManyKeys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Reader and Config are new in each pass, so the defaults, the parse and the decode all start
    // from nothing.
    sdk::driver::ConfigReader reader;
    sdk::driver::RegisterDefaults(reader);
    if (auto err = reader.ReadConfigText(yaml)) state.SkipWithError(err.Text().c_str());
    sdk::driver::Config cfg;
    if (auto err = reader.Unmarshal(cfg)) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(cfg);
  }
  // The complexity fit takes the number of keys as N, not the bytes of text.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ConfigDecode)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(30000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
