#pragma once
// Setters and getters of the logger's context values. A getter returns the zero value when
// the context holds nothing of the expected kind under its key.

#include <string>

#include "errors/error.h"
#include "logger/context.h"
#include "logger/log_error.h"

namespace logger {

std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
errors::Error FromStackContext(const Context& ctx);
// Falls back to the default logger's Syslog.ServiceName.
std::string FromServiceContext(const Context& ctx);
std::string FromModuleContext(const Context& ctx);
// Falls back to the default logger's Syslog.ProjectId.
std::string FromProjectContext(const Context& ctx);
std::string FromTableContext(const Context& ctx);
std::string FromGroupContext(const Context& ctx);
std::string FromSuggestContext(const Context& ctx);
Focus FromFocusContext(const Context& ctx);
std::string FromTableDataContext(const Context& ctx);
std::string FromFlowContext(const Context& ctx);
std::string FromDetailContext(const Context& ctx);

Context NewModuleContext(const Context& ctx, std::string module);
Context NewProjectContext(const Context& ctx, std::string project);
Context NewTableContext(const Context& ctx, std::string table);
Context NewGroupContext(const Context& ctx, std::string group);
Context NewSuggestContext(const Context& ctx, std::string suggest);
Context NewFocusContext(const Context& ctx, Focus focus);
Context NewTableDataContext(const Context& ctx, std::string device);
Context NewDetailContext(const Context& ctx, std::string detail);

// Table, then device, then module.
Context NewTDMContext(const Context& ctx, std::string table, std::string device,
                      std::string module);

// detail = the error's text; when the error is itself a LogError (not wrapped), also its
// suggest and focus. Call it on failure paths only.
Context NewErrorContext(const Context& ctx, const errors::Error& err);

}  // namespace logger
