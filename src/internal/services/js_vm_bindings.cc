// What scripts reach of the driver: mqttClient.publish and client.reportCommand.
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
  auto options = ReadSendOptions(scope, args.size() > 2 ? args[2] : jslib::Value(),
                                 mqttClient_->protocol_version());
  if (!options.ok()) {
    log.Errorf("脚本发送数据失败, topic=%s, %s", topic_text, options.error().Text());
    return scope.String(options.error().Text());
  }
  if (log.Enabled(logger::Severity::kDebug)) {
    log.Debugf("脚本发送数据,topic=%s, data=%v", topic_text, PrintBytes(bytes));
  }
  // The publish waits for the broker client (and at QoS 1 and 2 for the broker), no longer than
  // the call it was made in: the engine instance serves other VMs meanwhile. The VM's own
  // context is the start's that made it, long done.
  errors::Error err;
  const logger::Context& call = scope.context();
  if (!scope.Unlocked([&] { err = mqttClient_->Publish(call, topic_text, bytes, *options); })) {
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

// Arguments by position are serial number, device identifier, state and an optional result.
// Failures are returned as error objects, where Publish returns strings. It runs under lock_ like
// Publish, so modelClient_ is stable here.
jslib::Value JSvm::ReportCommand(jslib::Scope& scope, std::span<const jslib::Value> args) {
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : jslib::Value(); };
  auto log = logger::WithContext(driverCtx_);
  const std::string serial = scope.ToText(arg(0));
  const std::string custom_id = scope.ToText(arg(1));
  const std::string state = scope.ToText(arg(2));
  // Only the result has a default: left out, it is reported as an empty text.
  const std::string result = jslib::IsValid(scope, arg(3)) ? scope.ToText(arg(3)) : std::string();
  if (modelClient_ == nullptr) {
    return scope.ErrorObject(strfmt::Sprintf(
        "上报指令执行结果, 未根据自定义设备标识和设备编号 %s 找到对应设备", custom_id));
  }
  // The identifier is tried as a custom id first and as a device id second, so a script may pass
  // either; if one value fits both, the custom id wins.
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
        // `err` still holds its initial text here, so a missing app ends below as an ordinary
        // failure and the script is told.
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
    // The failure is logged and also handed to the script, which can decide what to do with it.
    return scope.ErrorObject(err.Text());
  }
  log.Infof("上报指令执行结果成功, 流水号=%s, customId=%s, 设备id=%s, state=%s, result=%s", serial,
            custom_id, device->Id, state, result);
  return jslib::Value();
}

}  // namespace internal::services
