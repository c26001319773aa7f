#pragma once
// A fault while handling one command (an exception escaping the dispatch) fails that command
// with its description and the trace of the task; the driver runs on.

#include <exception>
#include <string>

#include "errors/error.h"
#include "json/value.h"
#include "logger/context.h"

namespace internal::services {

// Logs "执行指令失败,stack=..." with the trace of the calling task and returns the command's
// error, "执行指令: panic, <what>".
errors::Error CommandFault(const logger::Context& ctx, const std::string& what);

template <class F>
errors::Result<json::Value> RecoverCommand(const logger::Context& ctx, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return CommandFault(ctx, e.what());
  } catch (...) {
    return CommandFault(ctx, "unknown exception");
  }
}

}  // namespace internal::services
