// Configuration text on arbitrary bytes: YAML reading and decoding into the framework's
// configuration never crash, whatever the file holds.

#include <cstdint>
#include <string_view>

#include "sdk/driver/config_reader.h"
#include "sdk/driver/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  sdk::driver::ConfigReader reader;
  reader.SetEnvLookup([](const std::string&) { return std::nullopt; });
  sdk::driver::RegisterDefaults(reader);
  if (reader.ReadConfigText(text)) return 0;
  sdk::driver::Config cfg;
  (void)reader.Unmarshal(cfg);
  std::int64_t vm = 0;
  (void)reader.UnmarshalKey("vm", vm);
  (void)sdk::driver::PrintMasked(cfg);
  return 0;
}
