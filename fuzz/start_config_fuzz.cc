// Start configurations on arbitrary bytes: the instance JSON decoded, given its defaults and
// merged into one record per table and device, as a start request does.

#include <cstdint>
#include <string_view>

#include "internal/model/merge.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  internal::model::InstanceConfig config;
  if (json::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), config)) {
    return 0;
  }
  internal::model::instanceConfigDefaultVault(config);
  for (const auto& table : config.Tables) {
    const auto merged = internal::model::mergeInstAndTableConfig(logger::Context(), config, table);
    (void)internal::model::mergeConfig(merged);
  }
  return 0;
}
