#include "internal/services/js_vm.h"

#include <algorithm>
#include <chrono>
#include <cmath>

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
namespace {

// Numbers reach the driver as 64-bit floats, whatever form the JSON text gave them.
void NumbersToDouble(json::Value& v) {
  if (v.is_number()) {
    v = json::Value(v.number());
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) NumbersToDouble(e);
  } else if (v.is_object()) {
    for (auto& m : v.as_object()) NumbersToDouble(m.second);
  }
}

// Whether the JSON copy of `v` may skip the text: a value the writer would refuse (a number
// that is not finite) or write as something else (bytes, as Base64) must take the full way,
// so that both ways succeed and fail alike.
bool DirectlyCopyable(const json::Value& v, int depth = 0) {
  if (depth > 512) return false;
  switch (v.kind()) {
    case json::Value::Kind::kDouble:
      return std::isfinite(v.as_double());
    case json::Value::Kind::kFloat:
    case json::Value::Kind::kBytes:
      return false;
    case json::Value::Kind::kArray:
      for (const auto& e : v.as_array()) {
        if (!DirectlyCopyable(e, depth + 1)) return false;
      }
      return true;
    case json::Value::Kind::kObject:
      for (const auto& m : v.as_object()) {
        if (!DirectlyCopyable(m.second, depth + 1)) return false;
      }
      return true;
    default:
      return true;
  }
}

// The result copied into records as by encoding it to JSON and decoding the text.
errors::Error CopyRecords(std::vector<std::optional<model::ParseResult>>& records,
                          const json::Value& exported) {
  if (!DirectlyCopyable(exported)) return json::CopyByJson(&records, &exported);
  if (auto err = json::Decode(exported, records)) {
    return errors::Errorf("unable to unmarshal into dst: %s", err);
  }
  return errors::Error();
}

}  // namespace

std::string PrintBytes(std::string_view bytes) {
  return json::PrintValue(json::Value(json::Bytes(bytes.begin(), bytes.end())));
}

logger::Context ScriptCallContext(const logger::Context& caller, const ScriptLimits& limits) {
  if (limits.timeout.count() <= 0) return caller;
  auto deadline = logger::Clock::now() + limits.timeout;
  if (auto d = caller.Deadline()) deadline = std::min(deadline, *d);
  return logger::Context().WithDeadline(deadline);
}

errors::Error ScriptTimeoutError(const std::string& vm_id, const ScriptLimits& limits) {
  const std::string limit = json::FormatDuration(limits.timeout);
  return errors::Error(std::make_shared<ScriptError>(
      ScriptErrorKind::kTimeout,
      vm_id.empty() ? strfmt::Sprintf("脚本执行超时: 时限=%s", limit)
                    : strfmt::Sprintf("脚本执行超时: 设备表=%s, 时限=%s", vm_id, limit)));
}

errors::Result<std::unique_ptr<JSvm>> NewTableVm(
    const logger::Context& ctx, const std::string& name, const std::string& script, MqttCli* cli,
    ScriptTable* table, const ScriptLimits& limits,
    const std::shared_ptr<ScriptPlacement>& placement) {
  const auto t0 = std::chrono::steady_clock::now();
  auto vm = JSvm::NewJsVMWithMqttClient(ctx, name, script, cli, table, limits,
                                        placement->isolation(limits));
  if (!vm.ok()) return vm;
  if (const TableMetrics* metrics = placement->metrics; metrics != nullptr) {
    metrics->vms_created->Inc();
    metrics->vm_creation->Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  (*vm)->SetPlacement(placement);
  return vm;
}

namespace {

errors::Error Busy() {
  return errors::Error(std::make_shared<ScriptError>(
      ScriptErrorKind::kBusy, "脚本执行器或脚本引擎正忙, 不能在网络线程上等待"));
}

}  // namespace

ScriptErrorKind KindOfScriptError(const errors::Error& err) {
  const auto* e = err.Find<ScriptError>();
  return e != nullptr ? e->kind() : ScriptErrorKind::kScript;
}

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

bool CutForAnotherVm(const errors::Error& err) {
  const auto* memory = err.Find<jslib::MemoryLimitError>();
  return memory != nullptr && !memory->held();
}

errors::Error ResultTooLarge(const std::string& vm_id) {
  return errors::Errorf("数据处理脚本返回结果过大: 设备表=%s, 上限=%d项, %d个字符", vm_id,
                        jslib::kMaxExportItems, jslib::kMaxExportChars);
}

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
  return "<nil>";
}

errors::Result<std::unique_ptr<JSvm>> JSvm::NewModelJsVM(const logger::Context& ctx,
                                                         const std::string& table_id,
                                                         const std::string& script,
                                                         ScriptLimits limits,
                                                         jslib::Isolation isolation) {
  const logger::Context table_ctx = logger::NewTableContext(ctx, table_id);
  logger::WithContext(table_ctx).Debugf("新建VM,表id=%s", table_id);
  std::unique_ptr<JSvm> js(new JSvm());
  js->driverCtx_ = table_ctx;
  js->vmId_ = table_id;
  js->limits_ = std::move(limits);
  js->script_ = script;
  if (auto err = js->Load(table_ctx, isolation)) return err;
  return js;
}

errors::Error JSvm::Load(const logger::Context& table_ctx, jslib::Isolation isolation) {
  const std::string& table_id = vmId_;
  auto made = jslib::GetVmCallback(
      [&](jslib::Vm& v) {
        return jslib::SetLogger(v, jslib::log::NewLogger({jslib::log::SetModule("脚本日志"),
                                                          jslib::log::SetKey(table_id)}));
      },
      isolation);
  if (!made.ok()) return made.error();
  std::unique_ptr<jslib::Vm> vm = std::move(made).value();
  size_t parse = kNone, on_connect = kNone, command = kNone, response = kNone, client = kNone;
  {
    // The script's first run is limited in time, and ended by its tables' stop: not by the
    // caller's context, which may be a request that ends before a worker makes its VM.
    const auto limit = limits_.timeout.count() > 0
                           ? std::chrono::duration_cast<logger::Clock::duration>(limits_.timeout)
                           : std::chrono::duration_cast<logger::Clock::duration>(kTopLevelLimit);
    const logger::Context call = limits_.stop.WithTimeout(limit);
    auto top_level_error = [&](const errors::Error& err) {
      if (err.Find<jslib::MemoryLimitError>() != nullptr) return ScriptMemoryError(vmId_, err);
      if (limits_.stop.Done()) return errors::New("脚本执行被中断: 驱动停止");
      if (call.Done()) {
        return ScriptTimeoutError(
            vmId_, ScriptLimits{std::chrono::duration_cast<std::chrono::milliseconds>(limit)});
      }
      return err;
    };
    auto entered = jslib::Scope::Enter(*vm, call);
    if (!entered.ok()) {
      return errors::Errorf("脚本内容错误,请检查,%s", top_level_error(entered.error()));
    }
    jslib::Scope& scope = **entered;
    // A stop ends the top level now, not at its time limit.
    const auto stop_hook = limits_.stop.OnCancel([&vm] { jslib::Interrupt(*vm); });
    if (auto run = scope.Run(table_id + ".js", script_); !run.ok()) {
      return errors::Errorf("脚本内容错误,请检查,%s", top_level_error(run.error()));
    }
    auto handler = [&](const char* name) -> size_t {
      jslib::Value fn = scope.Global(name);
      return scope.IsFunction(fn) ? scope.Keep(fn) : kNone;
    };
    parse = handler("ParseHandle");
    if (parse == kNone) {
      return errors::Errorf("设备表=%s未找到数据处理函数 %s", table_id, "ParseHandle");
    }
    // Told once, when the VM is first made.
    const bool first = vm_ == nullptr;
    auto log = logger::WithContext(table_ctx);
    on_connect = handler("OnConnectHandle");
    if (on_connect == kNone && first) log.Infof("设备表=%s,未配置连接时初始化函数", table_id);
    command = handler("CommandHandle");
    if (command == kNone && first) log.Warnf("设备表=%s未配置指令发送函数", table_id);
    response = handler("ResponseHandle");
    if (response == kNone && first) log.Infof("设备表=%s未配置指令响应处理函数", table_id);

    // A global object with one native member; `what` and `global` name them in the errors.
    auto install = [&](const char* global, const char* member, const char* what,
                       jslib::Value (JSvm::*fn)(jslib::Scope&, std::span<const jslib::Value>))
        -> errors::Result<jslib::Value> {
      jslib::Value object = scope.Object();
      auto native = scope.Function(
          member, [this, fn](jslib::Scope& s, auto args) { return (this->*fn)(s, args); });
      if (auto err = scope.Set(object, member, native)) {
        return errors::Errorf("初始化脚本内置%s对象失败(%s), %w", what, member, err);
      }
      if (auto err = scope.SetGlobal(global, object)) {
        return errors::Errorf("初始化脚本全局内置%s对象失败(%s), %w", what, global, err);
      }
      return object;
    };
    auto mqtt = install("mqttClient", "publish", "MQTT客户端", &JSvm::Publish);
    if (!mqtt.ok()) return mqtt.error();
    auto made_client = install("client", "reportCommand", "平台客户端", &JSvm::ReportCommand);
    if (!made_client.ok()) return made_client.error();
    client = scope.Keep(*made_client);
  }
  std::unique_ptr<jslib::Vm> old;
  callsSinceLoad_ = 0;
  {
    std::lock_guard lock(vmMu_);
    old = std::exchange(vm_, std::move(vm));
    if (stopped_.load()) jslib::Interrupt(*vm_);
  }
  parseHandler_ = parse;
  onConnectHandler_ = on_connect;
  commandHandler_ = command;
  responseHandler_ = response;
  jsClient_ = client;
  return errors::Error();
}

void JSvm::Interrupt() {
  std::lock_guard lock(vmMu_);
  stopped_.store(true);
  if (vm_ != nullptr) jslib::Interrupt(*vm_);
}

bool JSvm::NeedsRemaking() {
  if (vm_ == nullptr || stopped_.load() || script_.empty()) return false;
  return jslib::Dropped(*vm_) ||
         (placement_ != nullptr && placement_->quarantined.load() && !jslib::OwnInstance(*vm_));
}

errors::Error JSvm::Prepare() {
  if (!NeedsRemaking()) return errors::Error();
  const bool dropped = jslib::Dropped(*vm_);
  const jslib::Isolation isolation =
      placement_ != nullptr ? placement_->isolation(limits_) : jslib::Isolation::kShared;
  auto log = logger::WithContext(driverCtx_);
  if (auto err = Load(driverCtx_, isolation)) {
    log.Errorf("设备表=%s 重建脚本执行器失败, %s", vmId_, err);
    return err;
  }
  if (placement_ != nullptr && placement_->metrics != nullptr) {
    placement_->metrics->vms_remade->Inc();
  }
  log.Warnf(dropped ? "设备表=%s 的脚本执行器因内存超限已丢弃并重建, _state 已清空"
                    : "设备表=%s 的脚本执行器已移入独立脚本引擎重建, _state 已清空",
            vmId_);
  return errors::Error();
}

void JSvm::Charge(std::chrono::steady_clock::duration held) {
  // A VM's first call loads the libraries its script touches: a long first call is no habit.
  const bool first = callsSinceLoad_++ == 0;
  if (held < (first ? kFirstCallHold : kSharedHold) || placement_ == nullptr || vm_ == nullptr ||
      jslib::OwnInstance(*vm_)) {
    return;
  }
  Quarantine(strfmt::Sprintf("占用共享脚本引擎%dms",
                             std::chrono::duration_cast<std::chrono::milliseconds>(held).count()));
}

void JSvm::Quarantine(const std::string& why) {
  if (placement_->quarantined.exchange(true)) return;
  if (placement_->metrics != nullptr) placement_->metrics->quarantined->Set(1);
  logger::WithContext(driverCtx_)
      .Warnf("设备表=%s 的脚本调用%s, 该表的脚本执行器移入独立脚本引擎, 不再阻塞其他设备表", vmId_,
             why);
}

void JSvm::Observe(const errors::Error& err) {
  if (!err || placement_ == nullptr) return;
  const auto* memory = err.Find<jslib::MemoryLimitError>();
  const bool timeout = KindOfScriptError(err) == ScriptErrorKind::kTimeout;
  if (memory != nullptr && !memory->held()) return;
  if (memory == nullptr && !timeout) return;
  if (memory != nullptr && placement_->metrics != nullptr) placement_->metrics->memory_hits->Inc();
  Quarantine(memory != nullptr ? "内存超限" : "超时");
}

errors::Result<std::unique_ptr<JSvm>> JSvm::NewJsVMWithMqttClient(
    const logger::Context& ctx, const std::string& table_id, const std::string& script,
    MqttCli* mqtt_client, ScriptTable* table_client, ScriptLimits limits,
    jslib::Isolation isolation) {
  auto js = NewModelJsVM(ctx, table_id, script, std::move(limits), isolation);
  if (!js.ok()) return js.error();
  (*js)->modelClient_ = table_client;
  (*js)->mqttClient_ = mqtt_client;
  return js;
}

errors::Result<std::unique_lock<utils::TimedMutex>> JSvm::Lock(const logger::Context& ctx) {
  std::unique_lock lock(lock_, std::defer_lock);
  if (lock.try_lock()) return lock;
  if (!lock_.try_lock_until(ctx, std::chrono::steady_clock::time_point::max())) {
    return ctx.Err() ? ctx.Err() : logger::ErrCanceled();
  }
  return std::unique_lock<utils::TimedMutex>(lock_, std::adopt_lock);
}

logger::Context JSvm::CallContext(const logger::Context& ctx) const {
  return ScriptCallContext(ctx, limits_);
}

errors::Error JSvm::CallError(const logger::Context& caller, const logger::Context& call,
                              errors::Error err) const {
  if (err.Find<jslib::MemoryLimitError>() != nullptr) return ScriptMemoryError(vmId_, err);
  if (const auto* share = err.Find<jslib::SharedThreadError>(); share != nullptr) {
    return errors::Error(std::make_shared<ScriptError>(
        ScriptErrorKind::kTimeout,
        strfmt::Sprintf("脚本执行超时: 设备表=%s, %s", vmId_, share->Text())));
  }
  if (limits_.timeout.count() > 0 && call.Done() && !caller.Done()) {
    return ScriptTimeoutError(vmId_, limits_);
  }
  return err;
}

errors::Result<JSvm::Entered> JSvm::Enter(const logger::Context& ctx, bool try_only) {
  if (ctx.Done()) return ctx.Err();
  Entered entered{CallContext(ctx), nullptr};
  auto scope = try_only ? jslib::Scope::TryEnter(*vm_, entered.call)
                        : jslib::Scope::Enter(*vm_, entered.call);
  if (!scope.ok()) return CallError(ctx, entered.call, scope.error());
  if (*scope == nullptr) return Busy();
  entered.scope = std::move(scope).value();
  return entered;
}

errors::Result<errors::Result<jslib::Value>> JSvm::CallWithPayload(
    jslib::Scope& scope, jslib::Value fn, std::span<const jslib::Value> args,
    std::span<const std::uint8_t> payload, json::Value* exported) {
  if (auto fast = jslib::CallWithBuffer(scope, fn, args, payload, exported)) {
    return std::move(*fast);
  }
  auto buffer = jslib::BytesToBuffer(scope, payload);
  if (!buffer.ok()) return errors::Errorf("接收到数据转buffer错误: %s", buffer.error());
  std::vector<jslib::Value> all(args.begin(), args.end());
  all.push_back(*buffer);
  auto result = scope.Call(fn, all);
  if (result.ok() && exported != nullptr) *exported = scope.Export(*result);
  return result;
}

errors::Result<std::vector<std::optional<model::ParseResult>>> JSvm::parse(
    const logger::Context& ctx, const std::string& topic, std::span<const std::uint8_t> payload) {
  auto lock = Lock(ctx);
  if (!lock.ok()) return lock.error();
  // A call cut because another VM of the instance held the memory is made once more: the
  // message is this table's, the fault was not.
  for (int attempt = 0;; ++attempt) {
    lastHeld_ = {};
    auto records = ParseLocked(ctx, topic, payload);
    if (records.ok() || attempt > 0 || !CutForAnotherVm(records.error())) {
      if (!records.ok()) Observe(records.error());
      Charge(lastHeld_);
      return records;
    }
  }
}

errors::Result<std::vector<std::optional<model::ParseResult>>> JSvm::TryParse(
    const logger::Context& ctx, const std::string& topic, std::span<const std::uint8_t> payload) {
  std::unique_lock lock(lock_, std::try_to_lock);
  // A VM is made again, or its instance waited for, where waiting is allowed.
  if (!lock.owns_lock() || NeedsRemaking()) return Busy();
  lastHeld_ = {};
  auto records = ParseLocked(ctx, topic, payload, true);
  if (records.ok()) {
    Charge(lastHeld_);
    return records;
  }
  if (records.error().Find<jslib::WouldWaitError>() != nullptr) {
    return errors::Error(
        std::make_shared<ScriptError>(ScriptErrorKind::kWouldWait, records.error().Text()));
  }
  // Cut because another VM of the instance held the memory: run again off this thread.
  if (CutForAnotherVm(records.error())) return Busy();
  Observe(records.error());
  Charge(lastHeld_);
  return records;
}

std::vector<std::string> JSvm::Handlers() const {
  std::vector<std::string> out;
  if (parseHandler_ != kNone) out.emplace_back("ParseHandle");
  if (onConnectHandler_ != kNone) out.emplace_back("OnConnectHandle");
  if (commandHandler_ != kNone) out.emplace_back("CommandHandle");
  if (responseHandler_ != kNone) out.emplace_back("ResponseHandle");
  return out;
}

errors::Result<std::vector<std::optional<model::ParseResult>>> JSvm::ParseLocked(
    const logger::Context& ctx, const std::string& topic, std::span<const std::uint8_t> payload,
    bool try_only) {
  if (auto err = Prepare()) return err;
  if (parseHandler_ == kNone) return errors::Errorf("数据处理脚本为nil, vmId = %s", vmId_);
  auto entered = Enter(ctx, try_only);
  if (!entered.ok()) return entered.error();
  jslib::Scope& scope = *entered->scope;
  const jslib::Value args[] = {scope.String(topic)};
  json::Value exported;
  const auto t0 = std::chrono::steady_clock::now();
  const auto outside0 = jslib::TimeOutside(*vm_);
  auto call = CallWithPayload(scope, scope.Kept(parseHandler_), args, payload, &exported);
  lastHeld_ = std::chrono::steady_clock::now() - t0 - (jslib::TimeOutside(*vm_) - outside0);
  if (!call.ok()) return CallError(ctx, entered->call, call.error());
  auto& result = *call;
  if (!result.ok()) return CallError(ctx, entered->call, result.error());
  if (jslib::LastExportTooLarge()) return ResultTooLarge(vmId_);
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!jslib::IsValid(scope, *result)) {
    return errors::Error(std::make_shared<ScriptError>(
        ScriptErrorKind::kInvalid,
        strfmt::Sprintf("数据处理脚本未返回有效数据, data = %s, result = %+v", text,
                        json::PrintValue(exported))));
  }
  std::vector<std::optional<model::ParseResult>> records;
  if (auto err = CopyRecords(records, exported)) {
    return errors::Error(std::make_shared<ScriptError>(
        ScriptErrorKind::kCopy, strfmt::Sprintf("数据处理脚本返回结果不正确, %s, %+v", text, err)));
  }
  for (auto& r : records) {
    if (!r) continue;
    for (auto& [key, value] : r->Values) NumbersToDouble(value);
  }
  return records;
}

errors::Error JSvm::onConnect(const logger::Context& ctx, ScriptTable* table_client,
                              MqttCli* mqtt_client) {
  auto lock = Lock(ctx);
  if (!lock.ok()) return lock.error();
  modelClient_ = table_client;
  mqttClient_ = mqtt_client;
  if (auto err = Prepare())
    return errors::Errorf("连接时初始化运行错误, vmId=%s, err=%+v", vmId_, err);
  if (onConnectHandler_ == kNone) {
    return errors::Error(
        std::make_shared<ScriptError>(ScriptErrorKind::kNoHandler, "未配置连接初始化脚本"));
  }
  auto entered = Enter(ctx);
  errors::Error err = entered.ok() ? errors::Error() : entered.error();
  if (entered.ok()) {
    jslib::Scope& scope = *entered->scope;
    if (auto result = scope.Call(scope.Kept(onConnectHandler_), {}); !result.ok()) {
      err = CallError(ctx, entered->call, result.error());
    }
  }
  Observe(err);
  if (err) return errors::Errorf("连接时初始化运行错误, vmId=%s, err=%+v", vmId_, err);
  return errors::Error();
}

errors::Result<JSvm::Command> JSvm::command(const logger::Context& ctx,
                                            const std::string& device_id,
                                            const std::string& custom_id,
                                            const std::map<std::string, json::Value>& op,
                                            const std::string& serial_no) {
  auto lock = Lock(ctx);
  if (!lock.ok()) return lock.error();
  if (auto err = Prepare()) return errors::Errorf("执行指令脚本失败, %+v", err);
  if (commandHandler_ == kNone) return errors::New("未配置指令脚本");
  auto entered = Enter(ctx);
  if (!entered.ok()) return errors::Errorf("执行指令脚本失败, %+v", entered.error());
  jslib::Scope& scope = *entered->scope;
  // Only the keys the op has.
  json::Object object;
  for (const auto& [from, to] : {std::pair{"param", "name"}, {"tag", "tag"}, {"value", "value"}}) {
    if (auto it = op.find(from); it != op.end()) object.Set(to, it->second);
  }
  auto topic_it = op.find("topic");
  jslib::Value topic =
      topic_it != op.end() ? scope.FromJson(topic_it->second) : scope.String(std::string_view());
  jslib::Value client = jsClient_ != kNone ? scope.Kept(jsClient_) : scope.Null();
  auto called =
      scope.Call(scope.Kept(commandHandler_),
                 {topic, scope.String(device_id), scope.FromJson(json::Value(std::move(object))),
                  client, scope.String(serial_no), scope.String(custom_id)});
  if (!called.ok()) {
    errors::Error err = CallError(ctx, entered->call, called.error());
    Observe(err);
    return errors::Errorf("执行指令脚本失败, %+v", err);
  }
  const jslib::Value result = *called;
  auto log = logger::Default();
  if (log.Enabled(logger::Severity::kDebug)) {
    log.Debugf("指令脚本执行结果, device=%s, op=%+v, result=%+v", device_id, json::PrintValue(op),
               json::PrintValue(scope.Export(result)));
  }
  // Undefined and null have no object form; every other value has one.
  if (scope.IsUndefined(result) || (!scope.IsFunction(result) && scope.Export(result).is_null())) {
    // A stop that came as the call returned leaves its result unread: the stop is the cause.
    if (stopped_.load()) return errors::New("脚本执行被中断: 驱动停止");
    return errors::New("result.ToObject失败");
  }
  Command out;
  if (!scope.Has(result, "sendTopic")) return errors::New("sendTopic返回值为nil");
  jslib::Value send_topic = scope.Get(result, "sendTopic");
  if (!scope.IsString(send_topic)) return errors::New("sendTopic返回值不是字符串");
  out.sendTopic = scope.ToText(send_topic);
  if (!scope.Has(result, "sendData")) return errors::New("sendData返回值为nil");
  jslib::Value data = scope.Get(result, "sendData");
  if (scope.IsString(data)) {
    out.sendData = scope.ToText(data);
  } else if (scope.IsArray(data) || scope.IsPlainObject(data)) {
    const bool list = scope.IsArray(data);
    auto text = json::Marshal(scope.Export(data));
    if (!text.ok()) {
      return errors::Errorf(
          list ? "指令脚本返回数组转字节数组错误:%s" : "指令脚本返回对象转字节数组错误:%s",
          text.error());
    }
    out.sendData = std::move(text).value();
  } else {
    auto bytes = jslib::BufferToBytes(scope, data);
    if (!bytes.ok()) {
      return errors::New("指令脚本返回结果不正确, 指令脚本必须返回字符串或字节数组");
    }
    out.sendData.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  if (scope.Has(result, "result")) {
    jslib::Value text = scope.Get(result, "result");
    if (!scope.IsString(text)) return errors::New("执行指令脚本失败,result应为字符串");
    out.result = scope.ToText(text);
  }
  return out;
}

errors::Error JSvm::response(const logger::Context& ctx, const std::string& topic,
                             std::span<const std::uint8_t> payload) {
  auto lock = Lock(ctx);
  if (!lock.ok()) return lock.error();
  if (auto err = Prepare()) return err;
  if (responseHandler_ == kNone) return errors::Errorf("数据处理脚本为nil, vmId = %s", vmId_);
  auto entered = Enter(ctx);
  if (!entered.ok()) return entered.error();
  jslib::Scope& scope = *entered->scope;
  const jslib::Value args[] = {jsClient_ != kNone ? scope.Kept(jsClient_) : scope.Null(),
                               scope.String(topic)};
  const auto t0 = std::chrono::steady_clock::now();
  const auto outside0 = jslib::TimeOutside(*vm_);
  auto call = CallWithPayload(scope, scope.Kept(responseHandler_), args, payload);
  const auto held = std::chrono::steady_clock::now() - t0 - (jslib::TimeOutside(*vm_) - outside0);
  if (!call.ok()) return CallError(ctx, entered->call, call.error());
  auto& result = *call;
  if (!result.ok()) {
    errors::Error err = CallError(ctx, entered->call, result.error());
    Observe(err);
    Charge(held);
    return err;
  }
  Charge(held);
  if (!jslib::IsValid(scope, *result)) return errors::New("收到的指令响应处理脚本返回结果无效");
  logger::WithContext(driverCtx_)
      .Infof("收到指令响应处理结果:%v", json::PrintValue(scope.Export(*result)));
  if (!scope.IsString(*result)) return errors::New("收到指令响应处理结果非字符串");
  if (modelClient_ != nullptr) modelClient_->RemoveResponse(scope.ToText(*result));
  return errors::Error();
}

std::unique_ptr<JSvm> JSvm::Bare(std::unique_ptr<jslib::Vm> vm, Handler handler,
                                 const std::string& name, ScriptLimits limits) {
  std::unique_ptr<JSvm> js(new JSvm());
  js->vm_ = std::move(vm);
  js->limits_ = std::move(limits);
  jslib::Scope scope(*js->vm_, logger::Context());
  jslib::Value fn = scope.Global(name);
  if (!scope.IsFunction(fn)) return nullptr;
  (handler == Handler::kParse ? js->parseHandler_ : js->commandHandler_) = scope.Keep(fn);
  return js;
}

jslib::Value JSvm::Publish(jslib::Scope& scope, std::span<const jslib::Value> args) {
  if (mqttClient_ == nullptr) return scope.String("mqttClient为nil");
  auto log = logger::WithContext(driverCtx_);
  jslib::Value topic = !args.empty() ? args[0] : jslib::Value();
  jslib::Value data = args.size() > 1 ? args[1] : jslib::Value();
  if (!jslib::IsValid(scope, topic)) {
    log.Errorf("脚本发送topic为空");
    return scope.String("发送topic不能为空");
  }
  if (!scope.IsString(topic)) {
    log.Errorf("发送topic类型不正确, 只支持字符串, 实际发送类型: %s",
               NativeTypeName(scope.Export(topic)));
    return scope.String("发送topic类型不正确, 只支持字符串");
  }
  if (!jslib::IsValid(scope, data)) {
    log.Errorf("脚本发送数据, 发送内容为空");
    return scope.String("发送内容不能为空");
  }
  auto view = jslib::BufferToBytes(scope, data);
  if (!view.ok()) {
    log.Errorf("发送数据类型不正确, 只支持发送字节数组, 实际发送类型: %s",
               NativeTypeName(scope.Export(data)));
    return scope.String("发送数据类型不正确, 只支持发送字节数组");
  }
  const std::string topic_text = scope.ToText(topic);
  const std::string bytes(reinterpret_cast<const char*>(view->data()), view->size());
  if (log.Enabled(logger::Severity::kDebug)) {
    log.Debugf("脚本发送数据,topic=%s, data=%v", topic_text, PrintBytes(bytes));
  }
  // The publish waits for the broker client: the engine instance serves other VMs meanwhile.
  errors::Error err;
  if (!scope.Unlocked([&] { err = mqttClient_->Publish(driverCtx_, topic_text, bytes); })) {
    return jslib::Value();  // the run is ending
  }
  if (err) {
    log.Errorf("脚本发送数据失败, bytes=%v, %+v", PrintBytes(bytes), err);
    return scope.String(err.Text());
  }
  return jslib::Value();
}

namespace {
constexpr auto kReportCommandTimeout = std::chrono::seconds(10);
}  // namespace

jslib::Value JSvm::ReportCommand(jslib::Scope& scope, std::span<const jslib::Value> args) {
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : jslib::Value(); };
  auto log = logger::WithContext(driverCtx_);
  const std::string serial = scope.ToText(arg(0));
  const std::string custom_id = scope.ToText(arg(1));
  const std::string state = scope.ToText(arg(2));
  const std::string result = jslib::IsValid(scope, arg(3)) ? scope.ToText(arg(3)) : std::string();
  if (modelClient_ == nullptr) {
    return scope.ErrorObject(strfmt::Sprintf(
        "上报指令执行结果, 未根据自定义设备标识和设备编号 %s 找到对应设备", custom_id));
  }
  auto device = modelClient_->GetDeviceByCustomId(custom_id);
  if (!device) {
    log.Warnf("上报指令执行结果, 未根据自定义设备标识 %s 找到设备", custom_id);
    device = modelClient_->GetDevice(custom_id);
  }
  if (!device) {
    log.Errorf("上报指令执行结果, 未根据设备标识 %s 找到设备", custom_id);
    return scope.ErrorObject(strfmt::Sprintf(
        "上报指令执行结果, 未根据自定义设备标识和设备编号 %s 找到对应设备", custom_id));
  }
  log.Debugf("上报指令执行结果, 流水号=%s, customId=%s, 设备id=%s, state=%s, result=%s", serial,
             custom_id, device->Id, state, result);
  sdk::driver::App* app = modelClient_->app();
  sdk::driver::entity::Log entry;
  entry.SerialNo = serial;
  entry.Status = state;
  entry.UnixTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  entry.Desc = result;
  // The call to the manager and the log line wait outside the engine.
  errors::Error err = errors::New("驱动管理连接未启动");
  const std::string table_id = modelClient_->id();
  if (!scope.Unlocked([&] {
        if (app == nullptr) return;
        // The script holds its VM, and commands of the table wait for it, while this call
        // waits for the manager: bounded, never left to a manager that does not answer.
        err = app->RunLog(logger::Context().WithTimeout(kReportCommandTimeout), entry);
        if (err) {
          app->LogError(table_id, device->Id, json::Value(err.Text()));
        } else {
          app->LogInfo(device->TableId, device->Id,
                       json::Value(strfmt::Sprintf("status = %s, %s", state, result)));
        }
      })) {
    return jslib::Value();  // the run is ending
  }
  if (err) {
    LogDetailError(driverCtx_, err,
                   strfmt::Sprintf("上报指令执行结果失败, 流水号=%s, customId=%s, 设备id=%s, "
                                   "state=%s, result=%s, %+v",
                                   serial, custom_id, device->Id, state, result, err));
    return scope.ErrorObject(err.Text());
  }
  log.Infof("上报指令执行结果成功, 流水号=%s, customId=%s, 设备id=%s, state=%s, result=%s", serial,
            custom_id, device->Id, state, result);
  return jslib::Value();
}

}  // namespace internal::services
