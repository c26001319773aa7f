#pragma once
// The driver's own keys of the process configuration: `vm`, `overflow`, `scriptTimeout`.

#include "internal/services/table_client.h"

namespace internal::services {

// Read at every start: the environment (VM, OVERFLOW, SCRIPTTIMEOUT) first, then the file.
TableEnv ReadTableEnv(sdk::driver::App* app);

}  // namespace internal::services
