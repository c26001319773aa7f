// The parse workers of a table client: each takes messages from the table's queue, runs the
// parse script in a VM of its own, matches records to devices, coerces values and writes
// points.

#include <pthread.h>

#include <cmath>
#include <span>

#include "internal/model/merge.h"
#include "internal/services/coerce.h"
#include "internal/services/mqtt_err.h"
#include "internal/services/table_client.h"
#include "logger/context_values.h"
#include "logger/logger.h"
#include "sdk/driver/application.h"
#include "strfmt/printf.h"

namespace internal::services {

using sdk::driver::entity::Field;
using sdk::driver::entity::Point;

namespace {

// The texts the VM's parse call fails with, by reason.
ParseErrorKind KindOf(const errors::Error& err) {
  const std::string& text = err.Text();
  // Matched by type before the texts are looked at, so a memory limit anywhere Find reaches
  // decides the kind, whatever the message says.
  if (err.Find<jslib::MemoryLimitError>() != nullptr) return ParseErrorKind::kMemory;
  // Only the start of the text is compared, so details may follow it. These prefixes must stay
  // equal to what the VM's parse call returns: a reworded timeout would fall through to kScript
  // and no longer raise script_timeouts in HandleMessage.
  if (text.starts_with("脚本执行超时")) return ParseErrorKind::kTimeout;
  if (text.starts_with("数据处理脚本未返回有效数据")) return ParseErrorKind::kInvalid;
  if (text.starts_with("数据处理脚本返回结果不正确")) return ParseErrorKind::kCopy;
  return ParseErrorKind::kScript;
}

}  // namespace

void TableClient::parse() {
  const std::int64_t per = env_.devices_per_worker > 0 ? env_.devices_per_worker : 200;
  // Integer division plus one, so there is at least one worker even without devices: with 200 per
  // worker, 0 to 199 devices give 1 worker, 200 give 2 and 450 give 3.
  const int count = static_cast<int>(static_cast<std::int64_t>(devices_.size()) / per + 1);
  logger::WithContext(driverStartCtx_).Infof("报文解析: 设备表%s创建了%d个解析协程", id(), count);
  std::lock_guard lock(workersMu_);
  for (int n = 0; n < count; ++n) {
    workers_.emplace_back([this, n] { Worker(n); });
    // Linux takes at most 15 characters plus the terminating null for a thread name and refuses a
    // longer one, hence the cut.
    pthread_setname_np(workers_.back().native_handle(),
                       ("parse-" + std::to_string(n)).substr(0, 15).c_str());
  }
}

void TableClient::Worker(int n) {
  const logger::Context table_ctx = logger::NewTableContext(driverStartCtx_, id());
  const logger::Context parse_ctx = logger::NewModuleContext(table_ctx, "驱动调试");
  const logger::Context receive_ctx = logger::NewModuleContext(table_ctx, "报文接收");
  auto log = logger::WithContext(parse_ctx);
  MqttCli* cli = nullptr;
  {
    // The lock covers only the reading of the pointer; the VM gets a raw pointer, and mqttCli_
    // keeps the ownership.
    std::lock_guard lock(cleanMu_);
    cli = mqttCli_.get();
  }
  auto vm = TimedVm([&] {
    return JSvm::NewJsVMWithMqttClient(driverStartCtx_, id(),
                                       tableConfig_.Device.Settings.Javascript, cli, this,
                                       env_.limits, placement_->isolation(env_.limits));
  });
  // A failed creation ends this worker alone; the other workers make their own VMs.
  if (!vm.ok()) {
    log.Errorf("报文解析: 设备表%s创建脚本执行器_*%d*_失败, %s", id(), n, vm.error());
    return;
  }
  (*vm)->SetPlacement(placement_);
  // Declared after vm, so it is destroyed first, while the VM it refers to still exists.
  const LiveVm live(*this, **vm);
  while (true) {
    // An empty result is the loop's only exit. A message taken is handled to its end before the
    // next Take.
    auto msg = parseCh_.Take(ctx_);
    if (!msg) break;
    HandleMessage(**vm, log, parse_ctx, receive_ctx, *msg);
  }
  log.Infof("报文解析: 设备表=%s退出数据处理脚本执行进程%d", id(), n);
}

void TableClient::HandleMessage(JSvm& vm, const logger::Logger& log,
                                const logger::Context& parse_ctx,
                                const logger::Context& receive_ctx, BrokerMessage& msg) {
  if (logger::IsLevelEnabled(logger::DebugLevel)) {
    logger::NewDataContext(receive_ctx, msg.topic).Debugf("接收topic");
    logger::NewDataContext(receive_ctx, msg.payload).Debugf("接收payload");
  }
  // The span is a view into msg.payload, not a copy, so the message must stay unchanged until the
  // call returns.
  auto records =
      vm.parse(ctx_, msg.topic,
               std::span<const std::uint8_t>(
                   reinterpret_cast<const std::uint8_t*>(msg.payload.data()), msg.payload.size()));
  if (!records.ok()) {
    const ParseErrorKind kind = KindOf(records.error());
    metrics_.ParseError(kind);
    if (kind == ParseErrorKind::kTimeout) metrics_.script_timeouts->Inc();
    log.Errorf("报文解析: 数据处理脚本执行失败, %s", records.error());
    return;
  }
  if (records->empty()) {
    metrics_.ParseError(ParseErrorKind::kEmpty);
    log.Errorf("报文解析: 数据处理脚本返回结果为空, data = %s, result = %+v", msg.payload, "[]");
    return;
  }
  // Counted before any record is matched: a message whose records all name unknown devices still
  // counts as parsed.
  metrics_.parsed->Inc();
  // Records are printed only when the debug lines are written.
  const bool debug = log.Enabled(logger::Severity::kDebug);
  std::vector<Point> points;
  for (const auto& record : *records) {
    if (!record) continue;
    const std::string rid(model::TrimSpace(record->ID));
    if (rid.empty()) {
      if (debug) {
        log.Debugf("报文解析: 解析脚本处理结果, id 字段为空, result: %v",
                   json::PrintValue(*record));
      }
      continue;
    }
    const std::string cid(model::TrimSpace(record->CID));
    // Unlike an empty id, an empty cid does not drop the record; the point goes out with an empty
    // CID.
    if (cid.empty()) {
      if (debug) {
        log.Debugf("报文解析: 解析脚本处理结果, cid 字段为空, result: %v",
                   json::PrintValue(*record));
      }
    }
    // The custom id wins: if "7" is one device's custom id and another's own id, the record goes
    // to the first.
    const model::Device* device = GetDeviceByCustomId(rid);
    if (device == nullptr) {
      log.Debugf("报文解析: 解析脚本处理结果, 使用设备自定义ID匹配, customId:  %s", rid);
      device = GetDevice(rid);
    }
    if (device == nullptr) {
      metrics_.unmatched->Inc();
      log.Debugf("报文解析: 解析脚本处理结果, 设备(%s)不存在", rid);
      continue;
    }
    if (record->Values.empty()) {
      log.Infof("报文解析: 解析脚本处理结果, 设备(%s)解析后的报文中的values 为空", device->Id);
      continue;
    }
    Point point;
    // The device's tags drive the loop, not the script's values: with tags a and b and values a
    // and x, only a becomes a field, and x is ignored without a log line.
    for (const auto& tag : device->Config.Tags) {
      auto it = record->Values.find(tag.ID);
      if (it == record->Values.end()) continue;
      auto value = Coerce(tag.DataType, it->second);
      if (!value.ok()) {
        log.Errorf(
            "报文解析: 解析脚本处理结果, 设备(%s)解析后的报文中的values 字段(%s)类型转换失败, %s",
            device->Id, tag.ID, value.error());
        // Only this tag is lost; the record's other values are still sent.
        continue;
      }
      point.Fields.push_back(Field{tag.Base(), std::move(value).value()});
    }
    if (point.Fields.empty()) continue;
    point.Table = id();
    point.ID = device->Id;
    point.CID = cid;
    point.UnixTime = record->Time;
    point.FieldTypes.emplace();
    points.push_back(std::move(point));
  }
  if (points.empty()) {
    log.Debugf("解析后values为空");
    return;
  }
  writePoints(parse_ctx, points, msg.received);
}

void TableClient::writePoints(const logger::Context& ctx, const std::vector<Point>& points,
                              std::chrono::steady_clock::time_point received) {
  for (const auto& p : points) {
    // A missing app becomes an ordinary error, so it is counted and logged like a failed write,
    // and the loop goes on to the next point.
    errors::Error err =
        env_.app != nullptr ? env_.app->WritePoints(ctx, p) : errors::New("驱动管理连接未启动");
    if (err) {
      metrics_.write_errors->Inc();
      LogDetailError(ctx, err,
                     strfmt::Sprintf("写数据点: 发送实时数据失败, point: %v", json::PrintValue(p)));
      continue;
    }
    // The histogram first: whoever sees the count sees its observation.
    metrics_.latency->Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - received).count());
    metrics_.points_written->Inc();
  }
}

}  // namespace internal::services
