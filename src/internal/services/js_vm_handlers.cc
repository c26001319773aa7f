// The four handlers a table's script may define: ParseHandle, OnConnectHandle, CommandHandle,
// ResponseHandle.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "internal/services/js_vm.h"
#include "internal/services/message_props.h"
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
    // The value is rebuilt from its double form in place, so an integer 5 becomes 5.0, and an
    // integer beyond 2^53 may lose its low digits.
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
  // The root is depth 0, so a value at depth 512 still passes and one at 513 does not. The bound
  // also limits this function's own recursion; deeper values take the text way instead of failing
  // here.
  if (depth > 512) return false;
  switch (v.kind()) {
    case json::Value::Kind::kDouble:
      // One NaN or infinity anywhere decides for the whole value: [1, NaN] goes by the text
      // although its first element could be copied directly.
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

// Calls `fn` with `args`, then the payload as a buffer, then the props if there are any.
// ParseHandle so gets (topic, buffer, props) and ResponseHandle (client, topic, buffer, props).
// The outer result fails when an argument could not be built, the inner one when the script's call
// failed; callers must check both, in that order. `exported` may be null when the caller does not
// need the result as JSON.
errors::Result<errors::Result<jslib::Value>> JSvm::CallWithPayload(
    jslib::Scope& scope, jslib::Value fn, std::span<const jslib::Value> args,
    std::span<const std::uint8_t> payload, const sdk::conn::mq::MqttProperties* props,
    json::Value* exported) {
  if (props == nullptr) {
    // The short way has no place for props, so it is tried only without them. An empty answer
    // falls through to the ordinary call below, so it has to mean that the handler has not run;
    // otherwise one message would be handled twice.
    if (auto fast = jslib::CallWithBuffer(scope, fn, args, payload, exported)) {
      return std::move(*fast);
    }
  }
  auto buffer = jslib::BytesToBuffer(scope, payload);
  if (!buffer.ok()) return errors::Errorf("接收到数据转buffer错误: %s", buffer.error());
  std::vector<jslib::Value> all(args.begin(), args.end());
  all.push_back(*buffer);
  if (props != nullptr) {
    auto value = PropsValue(scope, *props);
    if (!value.ok()) return value.error();
    all.push_back(*value);
  }
  auto result = scope.Call(fn, all);
  if (result.ok() && exported != nullptr) *exported = scope.Export(*result);
  return result;
}

// Waits for the VM's lock, then runs the handler at most twice. Only the last attempt is observed
// and charged, because an attempt that is repeated leaves the loop body before either.
errors::Result<std::vector<std::optional<model::ParseResult>>> JSvm::parse(
    const logger::Context& ctx, const std::string& topic, std::span<const std::uint8_t> payload,
    const sdk::conn::mq::MqttProperties* props) {
  auto lock = Lock(ctx);
  if (!lock.ok()) return lock.error();
  // A call cut because another VM of the instance held the memory is made once more: the
  // message is this table's, the fault was not.
  for (int attempt = 0;; ++attempt) {
    // Cleared for each attempt: one that ends before reaching the script, say in Prepare or Enter,
    // would otherwise be charged the time of an earlier call.
    lastHeld_ = {};
    auto records = ParseLocked(ctx, topic, payload, props);
    if (records.ok() || attempt > 0 || !CutForAnotherVm(records.error())) {
      // Observe comes before Charge because only the first reason given to Quarantine is logged: a
      // call that timed out is then reported as a timeout, not merely as a long hold.
      if (!records.ok()) Observe(records.error());
      Charge(lastHeld_);
      return records;
    }
  }
}

// The variant of parse for a thread that must not wait. When the lock is taken, the VM needs
// remaking or the script would have to wait, it returns an error that tells the caller to run the
// message again where waiting is allowed. It makes no second attempt itself.
errors::Result<std::vector<std::optional<model::ParseResult>>> JSvm::TryParse(
    const logger::Context& ctx, const std::string& topic, std::span<const std::uint8_t> payload,
    const sdk::conn::mq::MqttProperties* props) {
  std::unique_lock lock(lock_, std::try_to_lock);
  // A VM is made again, or its instance waited for, where waiting is allowed.
  if (!lock.owns_lock() || NeedsRemaking()) return ScriptBusyError();
  lastHeld_ = {};
  auto records = ParseLocked(ctx, topic, payload, props, true);
  if (records.ok()) {
    Charge(lastHeld_);
    return records;
  }
  // Returned ahead of Observe and Charge: needing to wait is no fault of the script and must not
  // count towards quarantine. The error gets its own kind so that the caller can tell it from a
  // real failure.
  if (records.error().Find<jslib::WouldWaitError>() != nullptr) {
    return errors::Error(
        std::make_shared<ScriptError>(ScriptErrorKind::kWouldWait, records.error().Text()));
  }
  // Cut because another VM of the instance held the memory: run again off this thread.
  if (CutForAnotherVm(records.error())) return ScriptBusyError();
  Observe(records.error());
  Charge(lastHeld_);
  return records;
}

// The shared body of parse and TryParse, which must already hold the VM's lock. It leaves the time
// the call held the engine in lastHeld_ and judges nothing itself: observing and charging are left
// to the caller, which knows whether the attempt counts.
errors::Result<std::vector<std::optional<model::ParseResult>>> JSvm::ParseLocked(
    const logger::Context& ctx, const std::string& topic, std::span<const std::uint8_t> payload,
    const sdk::conn::mq::MqttProperties* props, bool try_only) {
  if (auto err = Prepare()) return err;
  if (parseHandler_ == kNone) return errors::Errorf("数据处理脚本为nil, vmId = %s", vmId_);
  auto entered = Enter(ctx, try_only);
  if (!entered.ok()) return entered.error();
  jslib::Scope& scope = *entered->scope;
  const jslib::Value args[] = {scope.String(topic)};
  json::Value exported;
  const auto t0 = std::chrono::steady_clock::now();
  const auto outside0 = jslib::TimeOutside(*vm_);
  auto call = CallWithPayload(scope, scope.Kept(parseHandler_), args, payload, props, &exported);
  // Time spent outside the engine during the call is taken off, since other VMs could run then:
  // 300 ms elapsed with 250 ms outside counts as 50 ms held. It is set before the error checks, so
  // failed calls are charged too.
  lastHeld_ = std::chrono::steady_clock::now() - t0 - (jslib::TimeOutside(*vm_) - outside0);
  if (!call.ok()) return CallError(ctx, entered->call, call.error());
  auto& result = *call;
  if (!result.ok()) return CallError(ctx, entered->call, result.error());
  // Checked before the exported value is used, so that an oversized result is reported as such and
  // not as an invalid or uncopyable one.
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
    // Empty entries stay in the returned vector, so whoever walks the records has to test each
    // one.
    if (!r) continue;
    for (auto& [key, value] : r->Values) NumbersToDouble(value);
  }
  return records;
}

// Stores the two clients for the script's bindings, then runs the connect handler. Its failures
// are observed for quarantine, but its holding time is not charged, unlike that of parse and
// response.
errors::Error JSvm::onConnect(const logger::Context& ctx, ScriptTable* table_client,
                              MqttCli* mqtt_client) {
  auto lock = Lock(ctx);
  if (!lock.ok()) return lock.error();
  // Set before anything can fail below, so Publish and ReportCommand have their clients even when
  // the table defines no connect handler.
  modelClient_ = table_client;
  mqttClient_ = mqtt_client;
  if (auto err = Prepare())
    return errors::Errorf("连接时初始化运行错误, vmId=%s, err=%+v", vmId_, err);
  if (onConnectHandler_ == kNone) {
    // A kind of its own lets the caller tell a script without this handler from one whose handler
    // failed.
    return errors::Error(
        std::make_shared<ScriptError>(ScriptErrorKind::kNoHandler, "未配置连接初始化脚本"));
  }
  auto entered = Enter(ctx);
  // A failure to enter and a failure of the call meet in one `err`, so both pass through Observe,
  // which ignores an empty error.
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

// Calls the handler with topic, device id, op object, client, serial number and custom id, then
// checks the returned object field by field and builds a Command from it. sendTopic and sendData
// are required, result and sendOptions optional. Nothing is published here; the Command goes back
// to the caller.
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
  // The op's "param" reaches the script as "name": {param: "t1", value: 5} becomes {name: "t1",
  // value: 5}. Other keys are left out; the topic travels as an argument instead.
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
  // A string is sent as it is. An array or plain object is sent as its JSON text, so [1,2] goes
  // out as the five characters "[1,2]" and not as two bytes; a script that means raw bytes must
  // return a buffer. Anything else has to be readable as bytes or the command fails.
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
  if (scope.Has(result, "sendOptions")) {
    // The 5 stands where Publish passes its client's protocol version, so these options are read
    // by the rules of version 5 whatever the connection speaks.
    auto options = ReadSendOptions(scope, scope.Get(result, "sendOptions"), 5);
    if (!options.ok()) return errors::Errorf("执行指令脚本失败, sendOptions: %s", options.error());
    out.options = std::move(options).value();
  }
  return out;
}

// Runs the response handler once; unlike parse, a call cut for another VM's memory is not repeated
// here. The string the script returns is the key under which the table client drops its waiting
// response.
errors::Error JSvm::response(const logger::Context& ctx, const std::string& topic,
                             std::span<const std::uint8_t> payload,
                             const sdk::conn::mq::MqttProperties* props) {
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
  auto call = CallWithPayload(scope, scope.Kept(responseHandler_), args, payload, props);
  const auto held = std::chrono::steady_clock::now() - t0 - (jslib::TimeOutside(*vm_) - outside0);
  if (!call.ok()) return CallError(ctx, entered->call, call.error());
  auto& result = *call;
  if (!result.ok()) {
    errors::Error err = CallError(ctx, entered->call, result.error());
    Observe(err);
    Charge(held);
    return err;
  }
  // Charged before the result is judged, so a slow call counts even when what it returned is of no
  // use.
  Charge(held);
  if (!jslib::IsValid(scope, *result)) return errors::New("收到的指令响应处理脚本返回结果无效");
  logger::WithContext(driverCtx_)
      .Infof("收到指令响应处理结果:%v", json::PrintValue(scope.Export(*result)));
  if (!scope.IsString(*result)) return errors::New("收到指令响应处理结果非字符串");
  // The table client is set by onConnect; while there is none, the returned key is simply ignored.
  if (modelClient_ != nullptr) modelClient_->RemoveResponse(scope.ToText(*result));
  return errors::Error();
}

}  // namespace internal::services
