#pragma once
// The driver's own keys of the process configuration: `vm`, `overflow`, `scriptTimeout`,
// `scriptDir`.

#include "internal/services/table_client.h"

namespace internal::services {

// Read at every start: the environment (VM, OVERFLOW, SCRIPTTIMEOUT) first, then the file.
TableEnv ReadTableEnv(sdk::driver::App* app);

// The folder scripts may load modules from: `scriptDir` (environment SCRIPTDIR), by default
// the folder "scripts" beside the configuration file. Applied to every VM, and logged.
void ApplyScriptModuleDir();

}  // namespace internal::services
