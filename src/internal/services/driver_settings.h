#pragma once
// The driver's own keys of the process configuration: `vm`, `overflow`, `scriptTimeout`,
// `scriptDir`, `scriptHeap`, `scriptMemory`, `queueMemory`, `keepUnchangedTables`.

#include <chrono>
#include <cstddef>

#include "errors/error.h"
#include "internal/services/table_env.h"

namespace internal::services {

// The memory ceiling of each script engine instance, MiB: its heap, and again its array
// buffers. Measured: a shared instance holds up to 32 VMs of about 1 MiB each with the
// libraries touched; the rest is the scripts' own data.
inline constexpr std::size_t kDefaultScriptHeapMiB = 128;
inline constexpr std::int64_t kMinScriptHeapMiB = 16;

// `scriptTimeout` (SCRIPTTIMEOUT): a duration with its unit, "10s", "500ms", or 0 for no limit;
// 10 s when absent. A bare number is refused.
errors::Result<std::chrono::milliseconds> ScriptTimeoutSetting();
// `scriptHeap` (SCRIPTHEAP), MiB.
errors::Result<std::size_t> ScriptHeapSetting();
// The budget of all script engine instances together, MiB: by default half of the memory the
// process may use (its control group's limit, else the machine's), so that scripts never take
// the process's memory, however many instances tables and their isolation make.
inline constexpr std::int64_t kMinScriptMemoryMiB = 64;
std::size_t DefaultScriptMemoryMiB();
// `scriptMemory` (SCRIPTMEMORY), MiB.
errors::Result<std::size_t> ScriptMemorySetting();
// `queueMemory` (QUEUEMEMORY), MiB: the bytes of device messages and answers that may wait,
// in all tables together.
errors::Result<std::size_t> QueueMemorySetting();

// `keepUnchangedTables` (KEEPUNCHANGEDTABLES): a start request keeps the tables it leaves
// unchanged and changes in place those whose devices, tags or commands alone changed (true, the
// default), or rebuilds every table (false).
errors::Result<bool> KeepUnchangedTablesSetting();

// Checks the script keys and applies them to the engine: the memory ceiling and the module
// folder. Called once at process start; an error ends start-up.
errors::Error ApplyScriptSettings();

// Read at every start: the environment (VM, OVERFLOW, SCRIPTTIMEOUT, QUEUEMEMORY) first, then
// the file.
TableEnv ReadTableEnv(sdk::driver::App* app);

// The folder scripts may load modules from: `scriptDir` (environment SCRIPTDIR), by default
// the folder "scripts" beside the configuration file. Applied to every VM, and logged.
void ApplyScriptModuleDir();

}  // namespace internal::services
