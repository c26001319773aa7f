#pragma once
// The debug proxy: the user interface tries a table script before it is deployed. A debug run
// has a VM of its own whose console and logger write to the request's collector; it never
// touches a broker and writes no point or command log.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "internal/model/debug.h"
#include "internal/services/js_vm.h"
#include "internal/services/table_client.h"
#include "internal/utils/log.h"
#include "jslib/vm.h"
#include "json/value.h"
#include "logger/context.h"

namespace internal::services {

// A VM whose `console` (log, error) and `logger` (both letter cases) write to `log`, with the
// script run in it under the time limit.
errors::Result<std::unique_ptr<jslib::Vm>> getDebugVM(const std::shared_ptr<utils::Log>& log,
                                                      const std::string& script,
                                                      const ScriptLimits& limits);

// The records checked against the fixed schema of parse results.
errors::Result<model::ValueValidRet> ValidDebugParseRet(
    const std::vector<std::optional<model::ParseResult>>& records);

errors::Result<model::DebugParseResult> debugParse(const logger::Context& ctx,
                                                   const json::Bytes& request,
                                                   const ScriptLimits& limits);
errors::Result<model::DebugCmdResult> debugCommand(const logger::Context& ctx,
                                                   const json::Bytes& request,
                                                   const TableClientMap& clients,
                                                   const ScriptLimits& limits);

}  // namespace internal::services
