#pragma once
// A table's script bound to one script VM: the user script with its handlers looked up once,
// the table-bound `logger`, and `mqttClient` for publishing to the device broker. A VM runs one
// call at a time: every entry point holds the VM's lock for its whole length.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "internal/model/config.h"
#include "internal/services/script_limits.h"
#include "internal/services/script_table.h"
#include "internal/services/send_options.h"
#include "jslib/vm.h"
#include "logger/context.h"
#include "sdk/conn/mq/mqtt_properties.h"
#include "utils/timed_mutex.h"

namespace internal::services {

class MqttCli;
struct TableMetrics;

// Where the script VMs of one table live, shared by all of them. They begin in engine
// instances shared with other tables; once a call of the table hits the time or the memory
// limit, the table is quarantined: each of its VMs is made again in an instance of its own, so
// that it holds up no other table again.
struct ScriptPlacement {
  std::atomic<bool> quarantined{false};
  const TableMetrics* metrics = nullptr;  // the table's series; none for a debug run
  // Where a new VM of the table goes.
  jslib::Isolation isolation(const ScriptLimits& limits) const {
    // Without a time limit a spinning script would hold its instance for ever.
    return quarantined.load() || limits.timeout.count() <= 0 ? jslib::Isolation::kOwn
                                                             : jslib::Isolation::kShared;
  }
};

class JSvm {
 public:
  static errors::Result<std::unique_ptr<JSvm>> NewModelJsVM(
      const logger::Context& ctx, const std::string& table_id, const std::string& script,
      ScriptLimits limits = {}, jslib::Isolation isolation = jslib::Isolation::kOwn);
  static errors::Result<std::unique_ptr<JSvm>> NewJsVMWithMqttClient(
      const logger::Context& ctx, const std::string& table_id, const std::string& script,
      MqttCli* mqtt_client, ScriptTable* table, ScriptLimits limits = {},
      jslib::Isolation isolation = jslib::Isolation::kOwn);

  // ParseHandle(topic, payload as a Buffer[, props]), its result copied as by JSON. An absent
  // record (a null element) is an empty optional. `props`: the message's MQTT 5 properties, given
  // to the script as its third argument (none: the call has two).
  errors::Result<std::vector<std::optional<model::ParseResult>>> parse(
      const logger::Context& ctx, const std::string& topic, std::span<const std::uint8_t> payload,
      const sdk::conn::mq::MqttProperties* props = nullptr);
  // The same on a thread that must never wait: only when this VM and its engine instance are
  // free now and nothing is to be made again; otherwise, and when the script reached a native
  // that waits (ended there), an error of kind kBusy or kWouldWait, and the message is to be
  // parsed again where waiting is allowed.
  errors::Result<std::vector<std::optional<model::ParseResult>>> TryParse(
      const logger::Context& ctx, const std::string& topic, std::span<const std::uint8_t> payload,
      const sdk::conn::mq::MqttProperties* props = nullptr);
  // Stores both clients, then OnConnectHandle(); "未配置连接初始化脚本" when there is none.
  errors::Error onConnect(const logger::Context& ctx, ScriptTable* table, MqttCli* mqtt_client);

  struct Command {
    std::string sendTopic;
    std::string sendData;
    std::string result;  // empty: the script gave none
    // The script's `sendOptions`, read as for an MQTT 5 table (the sender checks the version).
    std::optional<SendOptions> options;
  };
  // CommandHandle(topic, device id, command object, client, serial number, custom id), its
  // result checked: a text topic, data as text, JSON of a list or object, or a Buffer.
  errors::Result<Command> command(const logger::Context& ctx, const std::string& device_id,
                                  const std::string& custom_id,
                                  const std::map<std::string, json::Value>& op,
                                  const std::string& serial_no);
  // ResponseHandle(client, topic, payload as a Buffer[, props]); the serial number it returns is
  // no longer waited for.
  errors::Error response(const logger::Context& ctx, const std::string& topic,
                         std::span<const std::uint8_t> payload,
                         const sdk::conn::mq::MqttProperties* props = nullptr);

  // A VM of the debug proxy holds the VM and one handler, none of the table's script objects.
  enum class Handler { kParse, kCommand };
  // Empty when the global `name` is not a function.
  static std::unique_ptr<JSvm> Bare(std::unique_ptr<jslib::Vm> vm, Handler handler,
                                    const std::string& name, ScriptLimits limits);

  const std::string& vmId() const { return vmId_; }

  // Shares the table's placement: this VM is made again when it must move (see
  // ScriptPlacement), or when it was dropped for its memory.
  void SetPlacement(std::shared_ptr<ScriptPlacement> placement) {
    placement_ = std::move(placement);
  }
  // Ends the running call, if any, and every later one, from any thread: the VM's owner is
  // going away.
  void Interrupt();
  // The handlers the script defines, by name, as its top level left them.
  std::vector<std::string> Handlers() const;
  // What the script's publishes and reports go through from now on (a VM made for one role
  // taken on by another).
  void Bind(MqttCli* mqtt_client, ScriptTable* table);
  // While a call holds the VM: `on_free` runs once when it lets go (on that thread; it must not
  // block), and true. False when the VM is free now.
  bool NotifyWhenFree(std::function<void()> on_free) {
    return lock_.NotifyWhenFree(std::move(on_free));
  }

 private:
  JSvm() = default;
  // Makes the VM from the script: runs its top level, finds the handlers, binds the natives.
  errors::Error Load(const logger::Context& ctx, jslib::Isolation isolation);
  errors::Result<std::vector<std::optional<model::ParseResult>>> ParseLocked(
      const logger::Context& ctx, const std::string& topic, std::span<const std::uint8_t> payload,
      const sdk::conn::mq::MqttProperties* props, bool try_only = false);
  // Before a call, under the lock: makes the VM again when it was dropped or must move.
  errors::Error Prepare();
  // Whether Prepare would make the VM again.
  bool NeedsRemaking();
  // After a call cut at the memory ceiling or the time limit: quarantines the table.
  void Observe(const errors::Error& err);
  // After a call that held a shared engine instance for `held` (its waits outside the engine,
  // which hand the instance over, not counted): a table whose calls hold it longer than
  // kSharedHold is moved apart before it holds up its neighbours again.
  void Charge(std::chrono::steady_clock::duration held);
  void Quarantine(const std::string& why);
  static constexpr auto kSharedHold = std::chrono::milliseconds(50);
  static constexpr auto kFirstCallHold = std::chrono::seconds(1);
  // The lock, waited for no longer than the context allows.
  errors::Result<std::unique_lock<utils::TimedMutex>> Lock(const logger::Context& ctx);
  // The context a handler call runs under: the caller's, limited by the script time limit.
  logger::Context CallContext(const logger::Context& ctx) const;
  // A handler call under way: its context and the VM entered with it.
  struct Entered {
    logger::Context call;
    std::unique_ptr<jslib::Scope> scope;
  };
  // Enters the VM for one handler call, waiting for it no longer than the call may last (with
  // `try_only`, not at all: a busy instance is a kBusy error).
  errors::Result<Entered> Enter(const logger::Context& ctx, bool try_only = false);
  // fn(args..., the payload as a new Buffer of the VM). The outer error is the payload's
  // conversion, the inner one the call's. With `exported`, a successful call fills it with the
  // result as a native value.
  // With `props`, they follow the payload as one more argument.
  static errors::Result<errors::Result<jslib::Value>> CallWithPayload(
      jslib::Scope& scope, jslib::Value fn, std::span<const jslib::Value> args,
      std::span<const std::uint8_t> payload, const sdk::conn::mq::MqttProperties* props,
      json::Value* exported = nullptr);
  // A call past the time limit reads as such, naming the table and the limit.
  errors::Error CallError(const logger::Context& caller, const logger::Context& call,
                          errors::Error err) const;
  // mqttClient.publish and client.reportCommand: failures are returned to the script.
  jslib::Value Publish(jslib::Scope& scope, std::span<const jslib::Value> args);
  jslib::Value ReportCommand(jslib::Scope& scope, std::span<const jslib::Value> args);

  static constexpr size_t kNone = static_cast<size_t>(-1);

  utils::TimedMutex lock_;
  friend bool SameInstance(JSvm& a, JSvm& b);
  std::mutex vmMu_;  // guards swapping vm_ against Interrupt
  std::atomic<bool> stopped_{false};
  std::shared_ptr<ScriptPlacement> placement_;
  std::string script_;
  logger::Context driverCtx_;
  std::string vmId_;
  MqttCli* mqttClient_ = nullptr;  // read and written under lock_
  std::unique_ptr<jslib::Vm> vm_;
  size_t parseHandler_ = kNone;  // indexes of the kept handler functions
  size_t onConnectHandler_ = kNone;
  size_t commandHandler_ = kNone;
  size_t responseHandler_ = kNone;
  size_t jsClient_ = kNone;
  ScriptTable* modelClient_ = nullptr;  // read and written under lock_
  ScriptLimits limits_;
  // Under lock_: the last parse call's hold of its instance, and calls since the VM was made.
  std::chrono::steady_clock::duration lastHeld_{};
  std::uint64_t callsSinceLoad_ = 0;
};

// Why a handler call failed, carried by its error (ScriptError) rather than read from its
// text: the call ran out of time, gave nothing usable, gave records that do not copy, or the
// script has no such handler. Other failures (the script threw) are kScript.
// kBusy and kWouldWait: a parse tried on a network thread could not run there (TryParse).
enum class ScriptErrorKind { kScript, kTimeout, kInvalid, kCopy, kNoHandler, kBusy, kWouldWait };

class ScriptError : public errors::ErrorImpl {
 public:
  ScriptError(ScriptErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  ScriptErrorKind kind() const { return kind_; }

 private:
  ScriptErrorKind kind_;
  std::string text_;
};
// kScript unless a ScriptError along the causes says otherwise.
ScriptErrorKind KindOfScriptError(const errors::Error& err);

// A VM of a table in the table's placement, counted and timed in its series
// (`placement.metrics`); `cli` and `table` may be null (the table VM gets them at connection).
errors::Result<std::unique_ptr<JSvm>> NewTableVm(const logger::Context& ctx,
                                                 const std::string& name, const std::string& script,
                                                 MqttCli* cli, ScriptTable* table,
                                                 const ScriptLimits& limits,
                                                 const std::shared_ptr<ScriptPlacement>& placement);

// Whether the two VMs live on one engine instance now (and so wait for each other).
bool SameInstance(JSvm& a, JSvm& b);

// The process's name of a script value's kind, as the publish checks report it.
std::string NativeTypeName(const json::Value& v);

// Bytes as log lines print them: decimal values in brackets, "[1 2]".
std::string PrintBytes(std::string_view bytes);

// The context a script call runs under: the caller's deadline, shortened to the script time
// limit. A fresh context rather than a child of the caller's (a child registers with the
// driver's root context on every call, from every worker); callers check their own end first.
logger::Context ScriptCallContext(const logger::Context& caller, const ScriptLimits& limits);
// What a call past the time limit reports: the VM's table and the limit ("" for a debug run,
// which has no table).
errors::Error ScriptTimeoutError(const std::string& vm_id, const ScriptLimits& limits);
// What a call cut at the memory ceiling reports ("" for a debug run); `cause` is the engine's
// error, which stays findable.
errors::Error ScriptMemoryError(const std::string& vm_id, const errors::Error& cause);
// Whether the call was cut at the memory ceiling because another VM of its engine instance held
// the memory: the call itself may be made again.
bool CutForAnotherVm(const errors::Error& err);
// A call that could not run on a network thread now (kBusy): made again where waiting is
// allowed.
errors::Error ScriptBusyError();
// A parse result past the export's limits.
errors::Error ResultTooLarge(const std::string& vm_id);

}  // namespace internal::services
