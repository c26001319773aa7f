// Commands of a table client: the command script's send, the background wait for the device's
// answer with its resends, and the handling of messages on the response topics.
//
// A wait is a chain of timer-service tasks, one per repetition: no thread waits for an answer
// and no lock is held in between. The wait owns the client until it ends.

#include <pthread.h>

#include <cmath>

#include "internal/services/mqtt_err.h"
#include "internal/services/table_client.h"
#include "json/json.h"
#include "logger/context_values.h"
#include "logger/logger.h"
#include "strfmt/printf.h"
#include "utils/timer_service.h"
#include "utils/uuid.h"

namespace internal::services {
namespace {

// Response workers per table: a response script that waits holds up only its own worker.
constexpr int kResponseWorkers = 2;

// Bounds of a command's response wait: the shortest wait between sends (seconds) and the most
// resends one command may make.
constexpr std::int64_t kMinResponseTimeout = 1;
constexpr std::int64_t kMaxCommandRetries = 100;

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The whole part of a number of the op; nullopt when the key is there but not a number.
std::optional<std::int64_t> WholePart(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = std::trunc(v.number());
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

}  // namespace

struct TableClient::Wait {
  std::shared_ptr<TableClient> client;
  logger::Context ctx;  // the command request's log fields; its end does not end the wait
  std::string serialNo;
  std::string deviceId;
  std::map<std::string, json::Value> op;
  std::int64_t timeout = 0;  // seconds
  std::int64_t retries = 0;
  std::int64_t done = 0;  // repetitions behind
};

void TableClient::RegisterResponse(const std::string& serial_no) {
  std::lock_guard lock(responseMu_);
  responseCache_.insert(serial_no);
}

bool TableClient::ResponsePending(const std::string& serial_no) const {
  std::lock_guard lock(responseMu_);
  return responseCache_.count(serial_no) != 0;
}

void TableClient::RemoveResponse(const std::string& serial_no) {
  std::lock_guard lock(responseMu_);
  responseCache_.erase(serial_no);
}

std::string TableClient::ResponseVmName(const std::string& topic) const {
  return strfmt::Sprintf("%s-%s", id(),
                         utils::UuidString(utils::NewMD5(utils::kNameSpaceOID, topic)));
}

MqttCli* TableClient::cli() {
  std::lock_guard lock(cleanMu_);
  return mqttCli_.get();
}

errors::Result<std::optional<std::string>> TableClient::sendCommand(
    const logger::Context& ctx, const std::string& serial_no, const std::string& device_id,
    const std::map<std::string, json::Value>& op) {
  auto log = logger::WithContext(ctx);
  if (log.Enabled(logger::Severity::kDebug)) {
    log.Debugf("指令脚本参数: 流水号=%s, 设备表=%s, 设备=%s, op=%+v", serial_no, id(), device_id,
               json::PrintValue(op));
  }
  const model::Device* device = GetDevice(device_id);
  if (device == nullptr) return errors::Errorf("设备不存在: %s", device_id);
  auto sent = vm_->command(ctx, device_id, device->Config.Settings.CustomId, op, serial_no);
  if (!sent.ok()) return errors::Errorf("执行指令脚本失败, %+v", sent.error());
  if (log.Enabled(logger::Severity::kDebug)) {
    if (!sent->result.empty()) {
      log.Debugf("发送指令: 指令脚本返回结果, device=%s, sendTopic=%s, sendData =%v, result=%s",
                 device_id, sent->sendTopic, PrintBytes(sent->sendData), sent->result);
    } else {
      log.Debugf("发送指令: 指令脚本返回结果, device=%s, sendTopic=%s, sendData=%v", device_id,
                 sent->sendTopic, PrintBytes(sent->sendData));
    }
  }
  MqttCli* client = cli();
  if (client == nullptr) return errors::Errorf("mqtt客户端未创建, 设备表=%s", id());
  if (auto err = client->Publish(ctx, sent->sendTopic, sent->sendData)) return err;
  metrics_.commands_sent->Inc();

  std::optional<std::string> result;
  if (!sent->result.empty()) result = sent->result;
  auto timeout_it = op.find("responseTimeout");
  if (timeout_it == op.end()) {
    log.Warnf("发送指令: 指令未配置超时时间, device = %s", device_id);
    return result;
  }
  auto timeout = WholePart(timeout_it->second);
  if (!timeout) return errors::New("超时时间类型错误");
  auto retry_it = op.find("commandRetryCount");
  if (retry_it == op.end()) {
    log.Warnf("发送指令: 指令未配置重试次数, device = %s", device_id);
    return result;
  }
  auto retries = WholePart(retry_it->second);
  if (!retries) return errors::New("重试次数类型错误");
  // A wait shorter than a second (0.5, 0, a negative number) resent the command as fast as the
  // timers ran, flooding the device; a huge retry count kept it up for hours.
  if (*timeout < kMinResponseTimeout) {
    log.Warnf("发送指令: 指令(%s)的响应超时时间%d秒小于%d秒, 按%d秒等待", serial_no, *timeout,
              kMinResponseTimeout, kMinResponseTimeout);
    *timeout = kMinResponseTimeout;
  }
  if (*retries > kMaxCommandRetries) {
    log.Warnf("发送指令: 指令(%s)的重试次数%d超过上限%d, 按%d次重试", serial_no, *retries,
              kMaxCommandRetries, kMaxCommandRetries);
    *retries = kMaxCommandRetries;
  }

  auto wait = std::make_shared<Wait>();
  wait->client = shared_from_this();
  wait->ctx = ctx;
  wait->serialNo = serial_no;
  wait->deviceId = device_id;
  wait->op = op;
  wait->timeout = *timeout;
  wait->retries = *retries;
  RegisterResponse(serial_no);
  WaitNext(wait);
  return result;
}

// The next repetition, or the end when none is left.
void TableClient::WaitNext(const std::shared_ptr<Wait>& wait) {
  TableClient& tc = *wait->client;
  auto log = logger::WithContext(wait->ctx);
  if (wait->done >= wait->retries) {
    tc.metrics_.commands_given_up->Inc();
    log.Warnf("发送指令: 指令(%s)重试%d次后,未收到指令响应,超时退出等待", wait->serialNo,
              wait->retries);
    tc.RemoveResponse(wait->serialNo);
    return;
  }
  log.Debugf("发送指令: 开始等待设备响应, device = %s", wait->deviceId);
  const auto delay = std::chrono::seconds(
      std::max<std::int64_t>(0, std::min<std::int64_t>(wait->timeout, std::int64_t{1} << 32)));
  utils::TimerService* timers = tc.env_.timers;
  if (timers == nullptr || !timers->After(delay, [wait] { WaitCheck(wait); })) {
    // No timer service (the process is ending): the wait ends unanswered.
    tc.RemoveResponse(wait->serialNo);
  }
}

void TableClient::WaitCheck(const std::shared_ptr<Wait>& wait) {
  TableClient& tc = *wait->client;
  auto log = logger::WithContext(wait->ctx);
  if (!tc.ResponsePending(wait->serialNo)) {
    tc.metrics_.commands_answered->Inc();
    log.Infof("发送指令: 已收到设备响应, %+v", errors::Error());
    tc.RemoveResponse(wait->serialNo);
    return;
  }
  log.Warnf("发送指令: 未收到设备响应, device = %s,重发消息", wait->deviceId);
  // The request that asked for the command has ended; the resend is the wait's own work.
  const logger::Context own;
  auto sent = tc.vm_->command(own, wait->deviceId, "", wait->op, wait->serialNo);
  if (!sent.ok()) {
    log.Debugf("发送指令: 重发消息执行指令脚本失败, %+v", sent.error());
  } else {
    log.Debugf("发送指令: 指令脚本返回结果, device = %s, sendTopic = %s, sendData = %v",
               wait->deviceId, sent->sendTopic, PrintBytes(sent->sendData));
    MqttCli* client = tc.cli();
    errors::Error err = client == nullptr
                            ? errors::New("mqtt客户端未创建")
                            : client->Publish(tc.ctx_, sent->sendTopic, sent->sendData);
    if (!err) tc.metrics_.command_resends->Inc();
    if (err) {
      log.Errorf("发送指令: 重发mqtt消息失败, device = %s, sendTopic = %s, sendData = %v",
                 wait->deviceId, sent->sendTopic, PrintBytes(sent->sendData));
    }
  }
  ++wait->done;
  WaitNext(wait);
}

// ---- responses ----

void TableClient::respond() {
  if (responseTopics_.empty()) return;
  std::lock_guard lock(workersMu_);
  for (int n = 0; n < kResponseWorkers; ++n) {
    workers_.emplace_back([this] { ResponseWorker(); });
    pthread_setname_np(workers_.back().native_handle(),
                       ("resp-" + std::to_string(n)).substr(0, 15).c_str());
  }
}

void TableClient::ResponseWorker() {
  while (true) {
    auto msg = responseCh_.Take(ctx_);
    if (!msg) break;
    const std::string name = ResponseVmName(msg->topic);
    logger::WithContext(driverStartCtx_)
        .Debugf("接收指令响应消息: 接收到响应数据包: topic: %s, payload %s", msg->topic,
                msg->payload);
    if (auto err = response(name, msg->topic, msg->payload, cli())) {
      LogDetailError(
          driverStartCtx_, err,
          strfmt::Sprintf("接收指令响应消息: 设备表=%s 指令响应脚本处理数据包失败", id()));
    }
  }
}

errors::Error TableClient::response(const std::string& vm_name, const std::string& topic,
                                    const std::string& payload, MqttCli* client) {
  auto vm = TimedVm([&] {
    return JSvm::NewJsVMWithMqttClient(driverStartCtx_, vm_name,
                                       tableConfig_.Device.Settings.Javascript, client, this,
                                       env_.limits, placement_->isolation(env_.limits));
  });
  if (!vm.ok()) return errors::Errorf("创建脚本执行器失败, %+v", vm.error());
  (*vm)->SetPlacement(placement_);
  const LiveVm live(*this, **vm);
  return (*vm)->response(ctx_, topic, Bytes(payload));
}

}  // namespace internal::services
