// A script VM of a table: made from the table's script, made again when it must move or was
// dropped, entered one call at a time.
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

// Makes and remakes a table's script VM and lets one call at a time into it. A new VM goes through
// `Load`, which runs the script, finds its handlers and installs the native objects, and only then
// replaces the VM in use. Before later calls `Prepare` repeats `Load` from the stored script if
// the VM was dropped or must move, and `Enter` opens the engine scope under a time limit. `lock_`
// serialises calls and guards the client pointers, while `vmMu_` covers only the swap of `vm_`
// against `Interrupt`. `placement` must not be null, and its metrics count and time only VMs that
// were made successfully.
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
  // The limits, script and table context are kept in the object, not just passed to `Load`,
  // because `Prepare` later calls `Load` again with nothing else to build from.
  js->limits_ = std::move(limits);
  js->script_ = script;
  if (auto err = js->Load(table_ctx, isolation)) return err;
  return js;
}

// Builds everything in locals and touches the members only at the end, so any early error return
// leaves the previous VM and its handler indexes in place and matching.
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
    // The limit derives from the stop context, so either event ends the call. A `scriptTimeout` of
    // 0 still gets `kTopLevelLimit` here: only handler calls may run without a limit.
    const logger::Context call = limits_.stop.WithTimeout(limit);
    // The order of the checks matters: stop is tested before `call`, which is derived from it, or
    // a driver stop could be reported as a timeout. The timeout error is given the limit actually
    // applied, since `limits_.timeout` may be 0.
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
    // `Keep` gives an index by which later calls find the function again. A global that is missing
    // or not a function gives `kNone`; only `ParseHandle` is mandatory, the other handlers just
    // log their absence.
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
      // The native captures `this`, so the `JSvm` must stay at one address for as long as its VM
      // lives. Holding it by `unique_ptr` ensures that: moving the pointer does not move the
      // object.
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
    // Installed after the script has run, so top-level code cannot use `mqttClient` or `client`,
    // and a script global of either name is replaced. Handlers see them because they run later.
    auto mqtt = install("mqttClient", "publish", "MQTT客户端", &JSvm::Publish);
    if (!mqtt.ok()) return mqtt.error();
    auto made_client = install("client", "reportCommand", "平台客户端", &JSvm::ReportCommand);
    if (!made_client.ok()) return made_client.error();
    client = scope.Keep(*made_client);
  }
  // Declared outside the locked block so that the replaced VM is destroyed after `vmMu_` is
  // released, and `Interrupt` does not wait for its teardown.
  std::unique_ptr<jslib::Vm> old;
  callsSinceLoad_ = 0;
  {
    std::lock_guard lock(vmMu_);
    old = std::exchange(vm_, std::move(vm));
    // An `Interrupt` that came during loading reached only the old VM, or none. Testing `stopped_`
    // under the same mutex passes the stop on to the new one.
    if (stopped_.load()) jslib::Interrupt(*vm_);
  }
  parseHandler_ = parse;
  onConnectHandler_ = on_connect;
  commandHandler_ = command;
  responseHandler_ = response;
  jsClient_ = client;
  return errors::Error();
}

// Takes `vmMu_` and not `lock_`, which a running call holds for its whole length: waiting for that
// would mean waiting for the very call to be ended.
void JSvm::Interrupt() {
  std::lock_guard lock(vmMu_);
  stopped_.store(true);
  if (vm_ != nullptr) jslib::Interrupt(*vm_);
}

// An empty `script_` marks a VM from `Bare`, which has no source to be made from again. A
// quarantined table's VM moves only once, as it then has its own instance.
bool JSvm::NeedsRemaking() {
  if (vm_ == nullptr || stopped_.load() || script_.empty()) return false;
  return jslib::Dropped(*vm_) ||
         (placement_ != nullptr && placement_->quarantined.load() && !jslib::OwnInstance(*vm_));
}

errors::Error JSvm::Prepare() {
  if (!NeedsRemaking()) return errors::Error();
  // Read before `Load`, which replaces `vm_`; afterwards the reason for the log line would be
  // lost. If `Load` fails the old VM stays, so the next `Prepare` tries again.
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

errors::Result<std::unique_ptr<JSvm>> JSvm::NewJsVMWithMqttClient(
    const logger::Context& ctx, const std::string& table_id, const std::string& script,
    MqttCli* mqtt_client, ScriptTable* table_client, ScriptLimits limits,
    jslib::Isolation isolation) {
  auto js = NewModelJsVM(ctx, table_id, script, std::move(limits), isolation);
  // The clients are set only after a successful load. Both are plain pointers that this object
  // does not own.
  if (!js.ok()) return js.error();
  (*js)->modelClient_ = table_client;
  (*js)->mqttClient_ = mqtt_client;
  return js;
}

errors::Result<std::unique_lock<utils::TimedMutex>> JSvm::Lock(const logger::Context& ctx) {
  std::unique_lock lock(lock_, std::defer_lock);
  if (lock.try_lock()) return lock;
  // The time point is the maximum, so only the context can end this wait. On success the mutex is
  // already held, and the `unique_lock` below adopts it instead of locking twice.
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
  // Waiting out its limit for other tables' calls is no fault of this table's script.
  if (err.Find<jslib::InstanceBusyError>() != nullptr) return err;
  // Blames the script only if its own limit ended the call. With a 10 s limit and a caller whose
  // deadline passes after 3 s, both contexts are done and the error goes back unchanged.
  if (limits_.timeout.count() > 0 && call.Done() && !caller.Done()) {
    return ScriptTimeoutError(vmId_, limits_);
  }
  return err;
}

errors::Result<JSvm::Entered> JSvm::Enter(const logger::Context& ctx, bool try_only) {
  if (ctx.Done()) return ctx.Err();
  Entered entered{CallContext(ctx), nullptr};
  // A call that waited for other tables' calls on its shared instance still has its whole
  // limit: cut short by their time, it would be blamed for it.
  const logger::Context wait = entered.call;
  auto scope =
      try_only ? jslib::Scope::TryEnter(*vm_, entered.call) : jslib::Scope::Enter(*vm_, wait, [&] {
        entered.call = CallContext(ctx);
        return entered.call;
      });
  if (!scope.ok()) return CallError(ctx, entered.call, scope.error());
  // No error but no scope either means that `TryEnter` found the instance busy; the message can be
  // parsed again where waiting is allowed.
  if (*scope == nullptr) return ScriptBusyError();
  entered.scope = std::move(scope).value();
  return entered;
}

// Waits for a running call without any time limit, so the clients never change in the middle of a
// handler.
void JSvm::Bind(MqttCli* mqtt_client, ScriptTable* table) {
  std::lock_guard lock(lock_);
  mqttClient_ = mqtt_client;
  modelClient_ = table;
}

// Reports the role, not the script's own function name: a VM from `Bare` lists "ParseHandle" or
// "CommandHandle" whatever `name` it was given.
std::vector<std::string> JSvm::Handlers() const {
  std::vector<std::string> out;
  if (parseHandler_ != kNone) out.emplace_back("ParseHandle");
  if (onConnectHandler_ != kNone) out.emplace_back("OnConnectHandle");
  if (commandHandler_ != kNone) out.emplace_back("CommandHandle");
  if (responseHandler_ != kNone) out.emplace_back("ResponseHandle");
  return out;
}

std::unique_ptr<JSvm> JSvm::Bare(std::unique_ptr<jslib::Vm> vm, Handler handler,
                                 const std::string& name, ScriptLimits limits) {
  std::unique_ptr<JSvm> js(new JSvm());
  js->vm_ = std::move(vm);
  js->limits_ = std::move(limits);
  // No time limit is needed, as the scope only looks up a global. It is declared after `js`, so it
  // closes first and the VM is still alive when it does, also on the null return, which destroys
  // the VM.
  jslib::Scope scope(*js->vm_, logger::Context());
  jslib::Value fn = scope.Global(name);
  if (!scope.IsFunction(fn)) return nullptr;
  (handler == Handler::kParse ? js->parseHandler_ : js->commandHandler_) = scope.Keep(fn);
  return js;
}

}  // namespace internal::services
