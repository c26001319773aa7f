#include "internal/services/command_tracker.h"

#include <cmath>

#include "internal/services/mqtt_err.h"
#include "json/json.h"
#include "logger/context_values.h"
#include "logger/logger.h"
#include "logger/no_wait.h"
#include "strfmt/printf.h"
#include "utils/timer_service.h"
#include "utils/uuid.h"

namespace internal::services {
namespace {

// How long a wait's task may take to end once its table stopped: its script is interrupted.
constexpr auto kTaskEnd = std::chrono::seconds(5);
// Answer scripts of one table running at once: one that waits holds up only its own turn.
constexpr size_t kResponseWorkers = 2;
// Device answers waiting per table, at most (and within the table's share of queue memory).
constexpr size_t kResponseQueue = 10000;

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

struct CommandTracker::Wait {
  std::shared_ptr<CommandTracker> tracker;
  logger::Context ctx;  // the command request's log fields; its end does not end the wait
  std::string serialNo;
  std::string deviceId;
  std::map<std::string, json::Value> op;
  std::int64_t timeout = 0;  // seconds
  std::int64_t retries = 0;
  std::atomic<std::int64_t> done{0};  // repetitions behind
  // The repetition whose resend was made or skipped, and the one whose skip is scheduled:
  // a resend is settled once, by whichever of its VM's release and its deadline comes first.
  std::atomic<std::int64_t> settled{-1};
  std::atomic<std::int64_t> deadline{-1};
};

CommandTracker::CommandTracker(std::shared_ptr<TableCore> core, std::shared_ptr<JSvm> vm,
                               bool commands, bool responds,
                               std::function<std::shared_ptr<MqttCli>()> cli)
    : core_(std::move(core)),
      commands_(commands),
      responds_(responds),
      vm_(std::move(vm)),
      cli_(std::move(cli)),
      responses_(kResponseQueue, 0, core_->env.queue_budget) {}

CommandTracker::~CommandTracker() {
  Stop();
}

void CommandTracker::Start() {
  // Made whether the table has response topics now or not: a start may give it some.
  if (core_->env.responses == nullptr) return;
  const size_t parallel = std::min(kResponseWorkers, core_->env.responses->threads());
  lane_ = core_->env.responses->NewLane(parallel, [this] { RunOneResponse(); });
}

void CommandTracker::Stop() {
  {
    std::unique_lock lock(liveMu_);
    if (stopped_) return;
    stopped_ = true;
    // Scripts running now end at once, not when they are done or their time is up.
    for (JSvm* vm : live_) vm->Interrupt();
    // A resend under way ends with its VM, interrupted by the table's stop.
    logger::BoundedWait bounded("a command wait's task", logger::Clock::now() + kTaskEnd);
    tasksDone_.wait(lock, [&] { return tasks_ == 0; });
  }
  // The command VM this tracker made (a table VM is interrupted by its table).
  if (auto vm = this->vm()) vm->Interrupt();
  if (const size_t left = responses_.Close(); left > 0) {
    core_->metrics.responses_dropped->Inc(left);
    logger::WithContext(core_->start_ctx)
        .Warnf("接收指令响应消息: 设备表%s停止时还有%d条指令响应未处理, 已丢弃", core_->id(), left);
  }
  if (lane_) lane_->Close();
}

void CommandTracker::RunTask(const std::shared_ptr<Wait>& wait, const std::function<void()>& task) {
  CommandTracker& t = *wait->tracker;
  {
    std::lock_guard lock(t.liveMu_);
    if (t.stopped_) return;
    ++t.tasks_;
  }
  task();
  {
    std::lock_guard lock(t.liveMu_);
    --t.tasks_;
  }
  t.tasksDone_.notify_all();
}

std::string CommandTracker::ResponseVmName(const std::string& topic) const {
  return strfmt::Sprintf("%s-%s", core_->id(),
                         utils::UuidString(utils::NewMD5(utils::kNameSpaceOID, topic)));
}

void CommandTracker::WaitForSends(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(liveMu_);
  const logger::BoundedWait bounded("the commands a replaced table is sending", until);
  tasksDone_.wait_until(lock, until, [&] { return sends_ == 0; });
}

errors::Result<std::optional<std::string>> CommandTracker::sendCommand(
    const logger::Context& ctx, const std::string& serial_no, const std::string& device_id,
    const std::map<std::string, json::Value>& op) {
  {
    std::lock_guard lock(liveMu_);
    ++sends_;
  }
  struct SendDone {
    CommandTracker& t;
    ~SendDone() {
      {
        std::lock_guard lock(t.liveMu_);
        --t.sends_;
      }
      t.tasksDone_.notify_all();
    }
  } send_done{*this};
  auto log = logger::WithContext(ctx);
  if (log.Enabled(logger::Severity::kDebug)) {
    log.Debugf("指令脚本参数: 流水号=%s, 设备表=%s, 设备=%s, op=%+v", serial_no, core_->id(),
               device_id, json::PrintValue(op));
  }
  const auto device = core_->GetDevice(device_id);
  if (device == nullptr) return errors::Errorf("设备不存在: %s", device_id);
  auto vm = CommandVm();
  if (!vm.ok()) return vm.error();
  auto sent = (*vm)->command(ctx, device_id, device->Config.Settings.CustomId, op, serial_no);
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
  const std::shared_ptr<MqttCli> client = cli_ ? cli_() : nullptr;
  if (client == nullptr) return errors::Errorf("mqtt客户端未创建, 设备表=%s", core_->id());
  if (auto err = PublishCommand(*client, ctx, *sent, serial_no, op)) return err;
  core_->metrics.commands_sent->Inc();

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
  wait->tracker = shared_from_this();
  wait->ctx = ctx;
  wait->serialNo = serial_no;
  wait->deviceId = device_id;
  wait->op = op;
  wait->timeout = *timeout;
  wait->retries = *retries;
  core_->RegisterResponse(serial_no);
  WaitNext(wait);
  return result;
}

errors::Error CommandTracker::PublishCommand(MqttCli& client, const logger::Context& ctx,
                                             const JSvm::Command& sent,
                                             const std::string& serial_no,
                                             const std::map<std::string, json::Value>& op) {
  const bool v5 = client.protocol_version() == 5;
  // A command that waits for an answer names, on MQTT 5, where the answer goes and what it
  // carries back: the op's response topic and the serial number, unless the script chose.
  const bool waits = op.count("responseTimeout") != 0 && op.count("commandRetryCount") != 0;
  if (!sent.options && !(v5 && waits)) return client.Publish(ctx, sent.sendTopic, sent.sendData);
  SendOptions options = sent.options.value_or(SendOptions{});
  if (!v5 && !options.props.Empty()) {
    return errors::New(
        "执行指令脚本失败, MQTT 3.1.1连接不支持sendOptions中的MQTT 5选项, "
        "需将设备表的protocolversion设为5");
  }
  if (v5 && waits) {
    if (!options.props.correlation_data) options.props.correlation_data = serial_no;
    const auto topic = op.find("responseTopic");
    if (!options.props.response_topic && topic != op.end() && topic->second.is_string() &&
        !topic->second.as_string().empty()) {
      options.props.response_topic = topic->second.as_string();
    }
  }
  return client.Publish(ctx, sent.sendTopic, sent.sendData, options);
}

// The next repetition, or the end when none is left.
void CommandTracker::WaitNext(const std::shared_ptr<Wait>& wait) {
  CommandTracker& t = *wait->tracker;
  auto log = logger::WithContext(wait->ctx);
  if (wait->done >= wait->retries) {
    t.core_->metrics.commands_given_up->Inc();
    log.Warnf("发送指令: 指令(%s)重试%d次后,未收到指令响应,超时退出等待", wait->serialNo,
              wait->retries);
    t.core_->RemoveResponse(wait->serialNo);
    return;
  }
  log.Debugf("发送指令: 开始等待设备响应, device = %s", wait->deviceId);
  const auto delay = std::chrono::seconds(
      std::max<std::int64_t>(0, std::min<std::int64_t>(wait->timeout, std::int64_t{1} << 32)));
  utils::TimerService* timers = t.core_->env.timers;
  if (timers == nullptr ||
      !timers->After(t.core_->ctx, delay, [wait] { RunTask(wait, [&] { WaitCheck(wait); }); })) {
    // No timer service (the process is ending), or the table stopped: the wait ends.
    t.core_->RemoveResponse(wait->serialNo);
  }
}

void CommandTracker::WaitCheck(const std::shared_ptr<Wait>& wait) {
  CommandTracker& t = *wait->tracker;
  if (t.core_->aborted()) return;  // the table stopped after the check fell due
  auto log = logger::WithContext(wait->ctx);
  if (!t.core_->ResponsePending(wait->serialNo)) {
    t.core_->metrics.commands_answered->Inc();
    log.Infof("发送指令: 已收到设备响应, %+v", errors::Error());
    t.core_->RemoveResponse(wait->serialNo);
    return;
  }
  log.Warnf("发送指令: 未收到设备响应, device = %s,重发消息", wait->deviceId);
  Resend(wait);
}

void CommandTracker::Resend(const std::shared_ptr<Wait>& wait) {
  CommandTracker& t = *wait->tracker;
  if (t.core_->aborted()) return;
  const std::int64_t rep = wait->done.load();
  if (wait->settled.load() >= rep) return;
  utils::TimerService* timers = t.core_->env.timers;
  // Another call holds the table VM: the resend is made when it lets go, not by a thread
  // waiting for it; past the deadline (the wait's own period) it is skipped.
  const std::shared_ptr<JSvm> vm = t.vm();
  if (vm == nullptr) return;
  const bool busy = timers != nullptr && vm->NotifyWhenFree([wait, rep, timers] {
    if (wait->done.load() != rep) return;
    timers->After(wait->tracker->core_->ctx, std::chrono::seconds(0),
                  [wait] { RunTask(wait, [&] { Resend(wait); }); });
  });
  if (busy) {
    if (wait->deadline.exchange(rep) != rep) {
      timers->After(t.core_->ctx, std::chrono::seconds(wait->timeout),
                    [wait, rep] { RunTask(wait, [&] { SkipResend(wait, rep); }); });
    }
    return;
  }
  std::int64_t expected = rep - 1;
  if (!wait->settled.compare_exchange_strong(expected, rep)) return;
  auto log = logger::WithContext(wait->ctx);
  // The request that asked for the command has ended; the resend is the wait's own work, and
  // waits for the VM (taken by another call since it was seen free) no longer than its period.
  const logger::Context own = t.core_->ctx.WithTimeout(std::chrono::seconds(wait->timeout));
  auto sent = t.vm()->command(own, wait->deviceId, "", wait->op, wait->serialNo);
  if (!sent.ok()) {
    log.Debugf("发送指令: 重发消息执行指令脚本失败, %+v", sent.error());
  } else {
    log.Debugf("发送指令: 指令脚本返回结果, device = %s, sendTopic = %s, sendData = %v",
               wait->deviceId, sent->sendTopic, PrintBytes(sent->sendData));
    const std::shared_ptr<MqttCli> client = t.cli_ ? t.cli_() : nullptr;
    errors::Error err =
        client == nullptr ? errors::New("mqtt客户端未创建")
                          : PublishCommand(*client, t.core_->ctx, *sent, wait->serialNo, wait->op);
    if (!err) t.core_->metrics.command_resends->Inc();
    if (err) {
      log.Errorf("发送指令: 重发mqtt消息失败, device = %s, sendTopic = %s, sendData = %v",
                 wait->deviceId, sent->sendTopic, PrintBytes(sent->sendData));
    }
  }
  ResendDone(wait);
}

// The resend of repetition `rep` found its VM held until its deadline: skipped, unless it was
// made meanwhile.
void CommandTracker::SkipResend(const std::shared_ptr<Wait>& wait, std::int64_t rep) {
  std::int64_t expected = rep - 1;
  if (!wait->settled.compare_exchange_strong(expected, rep)) return;
  CommandTracker& t = *wait->tracker;
  t.core_->metrics.resends_skipped->Inc();
  logger::WithContext(wait->ctx).Warnf(
      "发送指令: 设备表%s的脚本执行器忙, %d秒内未能重发指令(%s), 本次不重发", t.core_->id(),
      wait->timeout, wait->serialNo);
  ResendDone(wait);
}

void CommandTracker::ResendDone(const std::shared_ptr<Wait>& wait) {
  if (wait->tracker->core_->aborted()) return;
  ++wait->done;
  WaitNext(wait);
}

// ---- answers ----

void CommandTracker::Put(const std::string& topic, std::string&& payload,
                         sdk::conn::mq::MessageProps props) {
  auto put = responses_.Add(BrokerMessage{topic, std::move(payload),
                                          std::chrono::steady_clock::now(), 0, std::move(props)});
  if (put.refused) return;
  if (lane_) lane_->Notify();
  if (put.dropped == 0) return;
  core_->metrics.responses_dropped->Inc(put.dropped);
  WarnDropped();
}

void CommandTracker::WarnDropped() {
  if (!responses_.DropWarningDue()) return;
  logger::WithContext(core_->start_ctx)
      .Warnf(
          "接收指令响应消息: 设备表%s待处理的指令响应超过上限(%d条或本表的队列内存份额), "
          "已丢弃最早的响应共%d条",
          core_->id(), responses_.max_count(), responses_.dropped());
}

void CommandTracker::RunOneResponse() {
  auto msg = responses_.Take();
  if (!msg) return;
  // An MQTT 5 answer that carries a pending command's serial number back answers it, whether
  // the script has a ResponseHandle or not.
  if (msg->props && msg->props->correlation_data &&
      core_->ResponsePending(*msg->props->correlation_data)) {
    core_->RemoveResponse(*msg->props->correlation_data);
    if (!responds_) return;
  }
  const std::string name = ResponseVmName(msg->topic);
  logger::WithContext(core_->start_ctx)
      .Debugf("接收指令响应消息: 接收到响应数据包: topic: %s, payload %s", msg->topic,
              msg->payload);
  const std::shared_ptr<MqttCli> client = cli_ ? cli_() : nullptr;
  if (auto err = response(name, msg->topic, msg->payload, client.get(), msg->props.get())) {
    LogDetailError(
        core_->start_ctx, err,
        strfmt::Sprintf("接收指令响应消息: 设备表=%s 指令响应脚本处理数据包失败", core_->id()));
  }
}

std::shared_ptr<JSvm> CommandTracker::vm() const {
  std::lock_guard lock(vmMu_);
  return vm_;
}

errors::Result<std::shared_ptr<JSvm>> CommandTracker::CommandVm() {
  {
    std::lock_guard lock(vmMu_);
    if (vm_ != nullptr) return vm_;
  }
  if (!commands_) return errors::Errorf("执行指令脚本失败, %+v", errors::New("未配置指令脚本"));
  // A table whose script has no on-connect hook gets its command VM when a command first needs
  // it: until then its script runs in its parse VMs only. On a thread of the link's command
  // requests, which may wait; made outside the lock, so that a stop does not wait for it.
  auto made = NewTableVm(core_->start_ctx, core_->id(), core_->settings.Javascript, nullptr,
                         nullptr, core_->env.limits, core_->placement);
  if (!made.ok()) return errors::Errorf("创建初始化脚本执行器失败, %+v", made.error());
  std::lock_guard lock(vmMu_);
  if (vm_ != nullptr) return vm_;  // another command made one meanwhile
  {
    std::lock_guard live(liveMu_);
    if (stopped_) (*made)->Interrupt();
  }
  vm_ = std::move(made).value();
  return vm_;
}

errors::Error CommandTracker::response(const std::string& vm_name, const std::string& topic,
                                       const std::string& payload, MqttCli* client,
                                       const sdk::conn::mq::MqttProperties* props) {
  auto vm = NewTableVm(core_->start_ctx, vm_name, core_->settings.Javascript, client, core_.get(),
                       core_->env.limits, core_->placement);
  if (!vm.ok()) return errors::Errorf("创建脚本执行器失败, %+v", vm.error());
  {
    std::lock_guard lock(liveMu_);
    live_.insert(vm->get());
    if (stopped_) (*vm)->Interrupt();
  }
  auto err = (*vm)->response(core_->ctx, topic, Bytes(payload), props);
  std::lock_guard lock(liveMu_);
  live_.erase(vm->get());
  return err;
}

}  // namespace internal::services
