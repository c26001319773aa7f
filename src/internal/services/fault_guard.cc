/*
 * Logs the calling thread's stack, then turns the fault's text into an error for the command.
 */
#include "internal/services/fault_guard.h"

#include <execinfo.h>

#include <cstdlib>

#include "logger/logger.h"
#include "strfmt/printf.h"

namespace internal::services {

errors::Error CommandFault(const logger::Context& ctx, const std::string& what) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::string stack;
  if (char** symbols = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) (stack += symbols[i]) += '\n';
    // backtrace_symbols returns a single block holding pointers and texts, so one free releases it
    // all.
    std::free(symbols);
  }
  logger::WithContext(ctx).Errorf("执行指令失败,stack=%s\n", stack);
  return errors::Errorf("执行指令: panic, %+v", what);
}

}  // namespace internal::services
