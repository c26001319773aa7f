// What script calls report, in the words of the logs and the manager's answers.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "internal/services/js_vm.h"
#include "internal/services/mqtt_cli.h"
#include "internal/services/mqtt_err.h"
#include "internal/services/table_metrics.h"
#include "jslib/log/log.h"
#include "json/duration.h"
#include "json/json.h"
#include "logger/context_values.h"
#include "logger/logger.h"
#include "sdk/driver/application.h"
#include "strfmt/printf.h"

namespace internal::services {

std::string PrintBytes(std::string_view bytes) {
  return json::PrintValue(json::Value(json::Bytes(bytes.begin(), bytes.end())));
}

// A limit of zero or less means no limit, and the caller's context comes back unchanged. Otherwise
// the earlier of the two deadlines counts: with a limit of 3 s and a caller due in 1 s, the call
// gets 1 s; with a caller that has no deadline it gets the full 3 s.
logger::Context ScriptCallContext(const logger::Context& caller, const ScriptLimits& limits) {
  if (limits.timeout.count() <= 0) return caller;
  auto deadline = logger::Clock::now() + limits.timeout;
  if (auto d = caller.Deadline()) deadline = std::min(deadline, *d);
  // Derived from an empty context, not from the caller's: the deadline is the one thing taken
  // over, so cancelling the caller does not reach a call that runs under this context.
  return logger::Context().WithDeadline(deadline);
}

// The limit in the text is the configured one, even where the caller's own deadline was earlier
// and cut the call sooner.
errors::Error ScriptTimeoutError(const std::string& vm_id, const ScriptLimits& limits) {
  const std::string limit = json::FormatDuration(limits.timeout);
  return errors::Error(std::make_shared<ScriptError>(
      ScriptErrorKind::kTimeout,
      vm_id.empty() ? strfmt::Sprintf("脚本执行超时: 时限=%s", limit)
                    : strfmt::Sprintf("脚本执行超时: 设备表=%s, 时限=%s", vm_id, limit)));
}

errors::Error ScriptBusyError() {
  return errors::Error(std::make_shared<ScriptError>(
      ScriptErrorKind::kBusy, "脚本执行器或脚本引擎正忙, 不能在网络线程上等待"));
}

// An error that carries no ScriptError counts as kScript, so callers can switch on the kind
// without a check of their own. The on-connect hook uses it to keep kNoHandler out of the log.
ScriptErrorKind KindOfScriptError(const errors::Error& err) {
  const auto* e = err.Find<ScriptError>();
  return e != nullptr ? e->kind() : ScriptErrorKind::kScript;
}

// The ceiling comes from the MemoryLimitError in the cause when there is one, as that call may
// have met another limit than the general one; without it the engine's HeapLimit() is named.
errors::Error ScriptMemoryError(const std::string& vm_id, const errors::Error& cause) {
  const auto* memory = cause.Find<jslib::MemoryLimitError>();
  const std::size_t mib = memory != nullptr ? memory->limit_mib() : jslib::HeapLimit();
  // The budget of all scripts together is named as such: no setting of the table's own.
  const char* which = memory != nullptr && memory->process_wide() ? "全部脚本共用上限" : "上限";
  std::string text = vm_id.empty()
                         ? strfmt::Sprintf("脚本内存超限: %s=%dMiB", which, mib)
                         : strfmt::Sprintf("脚本内存超限: 设备表=%s, %s=%dMiB", vm_id, which, mib);
  return errors::Error(std::make_shared<errors::TextError>(std::move(text), cause));
}

// True just for a memory-limit error whose held() is false; an error of another type gives false.
bool CutForAnotherVm(const errors::Error& err) {
  const auto* memory = err.Find<jslib::MemoryLimitError>();
  return memory != nullptr && !memory->held();
}

// Names both ceilings, items and characters, whichever of them the result went past.
errors::Error ResultTooLarge(const std::string& vm_id) {
  return errors::Errorf("数据处理脚本返回结果过大: 设备表=%s, 上限=%d项, %d个字符", vm_id,
                        jslib::kMaxExportItems, jslib::kMaxExportChars);
}

// The names are Go's spelling of the types. Signed and unsigned integers share one name, as do
// both floating kinds, so the text does not tell them apart.
std::string NativeTypeName(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      return "<nil>";
    case json::Value::Kind::kBool:
      return "bool";
    case json::Value::Kind::kInt:
    case json::Value::Kind::kUint:
      return "int64";
    case json::Value::Kind::kDouble:
    case json::Value::Kind::kFloat:
      return "float64";
    case json::Value::Kind::kString:
      return "string";
    case json::Value::Kind::kBytes:
      return "[]uint8";
    case json::Value::Kind::kArray:
      return "[]interface {}";
    case json::Value::Kind::kObject:
      return "map[string]interface {}";
  }
  // Reached only by a kind outside the enumerators above. The switch has no default, so a compiler
  // can warn when a new kind lacks a case.
  return "<nil>";
}

}  // namespace internal::services
