#pragma once
// Defaults of the instance level and the two merges that turn instance, table and device
// levels into one self-contained table record per model table.

#include <optional>
#include <string>
#include <string_view>

#include "internal/model/config.h"
#include "logger/context.h"

namespace internal::model {

// The text without Unicode white space at both ends.
std::string_view TrimSpace(std::string_view text);
// True when the text is absent or blank.
bool isEmptyString(const std::optional<std::string>& text);
bool isEmptyString(const std::string& text);

// The script a table runs when neither it nor the instance has one.
const std::string& DefaultScript();

void instanceConfigDefaultVault(InstanceConfig& config);
// Instance values into the table; `ctx` carries the request's log fields.
Table mergeInstAndTableConfig(const logger::Context& ctx, const InstanceConfig& config,
                              const Table& table);
// Table values into each device.
Table mergeConfig(const Table& table);

}  // namespace internal::model
