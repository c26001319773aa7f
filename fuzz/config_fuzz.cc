// Configuration on arbitrary bytes: the YAML file (before the first NUL) and the environment
// (after it, one NAME=value per line) read and decoded into the framework's configuration and
// checked never crash, whatever they hold.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common.h"
#include "sdk/driver/config.h"
#include "sdk/driver/config_reader.h"
#include "sdk/driver/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const auto [yaml, env_text] =
      fuzz::SplitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));
  std::map<std::string, std::string> env;
  size_t start = 0;
  while (start < env_text.size()) {
    size_t end = env_text.find('\n', start);
    if (end == std::string_view::npos) end = env_text.size();
    const std::string_view line = env_text.substr(start, end - start);
    if (const auto eq = line.find('='); eq != std::string_view::npos) {
      env[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    start = end + 1;
  }
  sdk::driver::ConfigReader reader;
  reader.SetEnvLookup([&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  sdk::driver::RegisterDefaults(reader);
  if (reader.ReadConfigText(yaml)) return 0;
  sdk::driver::Config cfg;
  if (!reader.Unmarshal(cfg)) (void)sdk::driver::CheckSettings(cfg);
  std::int64_t vm = 0;
  (void)reader.UnmarshalKey("vm", vm);
  (void)sdk::driver::PrintMasked(cfg);
  return 0;
}
