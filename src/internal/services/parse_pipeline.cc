#include "internal/services/parse_pipeline.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "internal/model/merge.h"
#include "internal/services/coerce.h"
#include "internal/services/mqtt_err.h"
#include "logger/context_values.h"
#include "sdk/driver/application.h"
#include "strfmt/printf.h"
#include "utils/event_loop.h"

namespace internal::services {

using sdk::driver::entity::Field;
using sdk::driver::entity::Point;

namespace {

ParseErrorKind KindOf(const errors::Error& err) {
  if (err.Find<jslib::MemoryLimitError>() != nullptr) return ParseErrorKind::kMemory;
  switch (KindOfScriptError(err)) {
    case ScriptErrorKind::kTimeout:
      return ParseErrorKind::kTimeout;
    case ScriptErrorKind::kInvalid:
      return ParseErrorKind::kInvalid;
    case ScriptErrorKind::kCopy:
      return ParseErrorKind::kCopy;
    default:
      return ParseErrorKind::kScript;
  }
}

// What a network thread's turn may take: messages that cost less than kInlineCost (smoothed),
// no more than kInlineMessages or kInlineTurn in one turn.
constexpr std::chrono::nanoseconds kInlineCost = std::chrono::milliseconds(1);
constexpr int kInlineMessages = 64;
constexpr auto kInlineTurn = std::chrono::milliseconds(2);
// A table with a call of kSlowCall or more is parsed on the executor for good: a network
// thread serves many connections, and each is held up as long.
constexpr std::chrono::nanoseconds kSlowCall = std::chrono::milliseconds(10);
constexpr int kSlowCalls = 1;
// After a bus write of kSlowCall or more, no table is parsed on a network thread for this long.
constexpr auto kBusSlowFor = std::chrono::seconds(10);
// Steady-clock ticks until which the bus counts as slow, for every table.
std::atomic<std::chrono::steady_clock::rep> busSlowUntil{0};

size_t DeviceCount(const model::Table& table) {
  std::map<std::string, bool> ids;
  for (const auto& d : table.Devices) ids[d.Id] = true;
  return ids.size();
}

size_t Workers(const model::Table& table, const TableEnv& env) {
  const std::int64_t per = env.devices_per_worker > 0 ? env.devices_per_worker : 200;
  return static_cast<size_t>(static_cast<std::int64_t>(DeviceCount(table)) / per + 1);
}

}  // namespace

ParsePipeline::ParsePipeline(std::shared_ptr<TableCore> core)
    : core_(std::move(core)),
      parseCtx_(logger::NewModuleContext(logger::NewTableContext(core_->start_ctx, core_->id()),
                                         "驱动调试")),
      receiveCtx_(logger::NewModuleContext(logger::NewTableContext(core_->start_ctx, core_->id()),
                                           "报文接收")),
      log_(logger::WithContext(parseCtx_)),
      workers_(Workers(*core_->table(), core_->env)),
      // Up to one message per device waits in the queue proper, `overflow` more beyond it.
      queue_(DeviceCount(*core_->table()), core_->env.overflow, core_->env.queue_budget) {}

ParsePipeline::~ParsePipeline() {
  Stop();
}

void ParsePipeline::Adopt(std::unique_ptr<JSvm> vm) {
  std::lock_guard lock(vmsMu_);
  all_.push_back(vm.get());
  idle_.push_back(std::move(vm));
}

void ParsePipeline::Start(MqttCli* cli) {
  cli_ = cli;
  {
    std::lock_guard lock(vmsMu_);
    for (auto& vm : idle_) vm->Bind(cli, core_.get());
  }
  logger::WithContext(core_->start_ctx)
      .Infof("报文解析: 设备表%s创建了%d个解析协程", core_->id(), workers_.load());
  if (core_->env.parse == nullptr) return;
  const size_t parallel = std::min(workers_.load(), core_->env.parse->threads());
  lane_ = core_->env.parse->NewLane(parallel, [this] { RunOne(); });
}

void ParsePipeline::Resize() {
  const auto table = core_->table();
  queue_.SetCapacity(DeviceCount(*table));
  const size_t workers = Workers(*table, core_->env);
  if (workers_.exchange(workers) == workers) return;
  logger::WithContext(core_->start_ctx)
      .Infof("报文解析: 设备表%s的解析协程数改为%d", core_->id(), workers);
  if (lane_) lane_->SetParallel(std::min(workers, core_->env.parse->threads()));
}

bool ParsePipeline::Admit(size_t payload_bytes) {
  if (core_->env.queue_budget == nullptr) return true;
  const size_t share = core_->env.queue_budget->share();
  if (payload_bytes <= share) return true;
  core_->metrics.received->Inc();
  core_->metrics.overflow_dropped->Inc();
  const std::uint64_t n = ++oversize_;
  if (oversizeDue_.Due()) {
    log_.Warnf(
        "报文解析: 设备表%s收到%d字节的报文, 超过本表的队列内存份额(全部设备表共%dMiB, "
        "本表份额%dKiB), 已丢弃, 共%d条",
        core_->id(), payload_bytes, core_->env.queue_budget->limit() >> 20, share >> 10, n);
  }
  return false;
}

void ParsePipeline::Put(const std::string& topic, std::string&& payload,
                        sdk::conn::mq::MessageProps props) {
  core_->metrics.received->Inc();
  auto put = queue_.Add(BrokerMessage{topic, std::move(payload), std::chrono::steady_clock::now(),
                                      0, std::move(props)});
  if (put.refused) return;
  // Every message of the table is put by one network thread: the turn posted takes this one,
  // and the lane stays idle until the turn hands on what it leaves.
  if (!drainPosted_) {
    utils::EventLoop* loop = utils::EventLoop::Current();
    if (loop != nullptr && lane_ && InlineOk() && lane_->Idle() && BeginDrain()) {
      // Counted as under way from now: Stop waits for the posted turn as for a running one.
      drainPosted_ = true;
      if (!loop->Post([this] { Drain(); })) {
        drainPosted_ = false;
        EndDrain();
        lane_->Notify();
      }
    } else if (lane_) {
      lane_->Notify();
    }
  }
  if (put.dropped == 0) return;
  // A message put back had its place among those taken: the ones after it wait for it.
  for (std::uint64_t place : put.places) Finish(place, {}, {});
  core_->metrics.overflow_dropped->Inc(put.dropped);
  WarnDropped(put.by_memory);
}

void ParsePipeline::WarnDropped(bool by_memory) {
  if (!queue_.DropWarningDue()) return;
  if (by_memory && core_->env.queue_budget != nullptr) {
    log_.Warnf(
        "报文解析: 设备表%s待处理报文超过内存上限(全部设备表共%dMiB, 本表份额%dKiB), "
        "已丢弃最早的报文共%d条",
        core_->id(), core_->env.queue_budget->limit() >> 20, core_->env.queue_budget->share() >> 10,
        queue_.dropped());
    return;
  }
  logger::WithContext(core_->start_ctx)
      .Warnf("报文解析: 设备表%s待处理报文超过上限%d, 已丢弃最早的报文共%d条", core_->id(),
             queue_.max_count(), queue_.dropped());
}

std::unique_ptr<JSvm> ParsePipeline::TakeVm(bool may_make) {
  {
    std::lock_guard lock(vmsMu_);
    if (stopped_) return nullptr;
    if (!idle_.empty()) {
      auto vm = std::move(idle_.back());
      idle_.pop_back();
      return vm;
    }
  }
  if (!may_make) return nullptr;
  // No idle VM: this turn is one of at most `workers_` running, so the table makes one more.
  auto vm = NewTableVm(core_->start_ctx, core_->id(), core_->settings.Javascript, cli_, core_.get(),
                       core_->env.limits, core_->placement);
  if (!vm.ok()) {
    size_t n = 0;
    {
      std::lock_guard lock(vmsMu_);
      n = all_.size();
    }
    if (vmErrorDue_.Due()) {
      log_.Errorf("报文解析: 设备表%s创建脚本执行器_*%d*_失败, %s", core_->id(), n, vm.error());
    }
    return nullptr;
  }
  std::lock_guard lock(vmsMu_);
  all_.push_back(vm->get());
  if (stopped_) (*vm)->Interrupt();
  return std::move(vm).value();
}

void ParsePipeline::NoVm() {
  core_->metrics.Unparsed(UnparsedReason::kNoVm);
  const std::uint64_t n = ++noVm_;
  if (!noVmDue_.Due()) return;
  log_.Warnf("报文解析: 设备表%s没有可用的脚本执行器, 报文未解析已丢弃, 共%d条", core_->id(), n);
}

void ParsePipeline::GiveBack(std::unique_ptr<JSvm> vm) {
  std::lock_guard lock(vmsMu_);
  idle_.push_back(std::move(vm));
}

void ParsePipeline::RunOne() {
  // The VM first: a message is not held (nor the ones after it in line) while one is made.
  auto vm = TakeVm();
  auto msg = queue_.Take();
  if (!msg) {
    if (vm != nullptr) GiveBack(std::move(vm));
    return;
  }
  if (vm == nullptr) {
    NoVm();
    Finish(*msg, {});
    return;
  }
  const auto t0 = std::chrono::steady_clock::now();
  Handle(*vm, *msg);
  Observe(t0, std::chrono::steady_clock::now());
  GiveBack(std::move(vm));
}

bool ParsePipeline::InlineOk() const {
  // A call without a time limit could hold the network thread for ever; a script that has
  // been slow a few times (it waits, or works hard now and then) holds it no more; one whose
  // cost is not known yet (no call measured) is not run there either.
  return core_->env.limits.timeout.count() > 0 && !core_->placement->quarantined.load() &&
         observed_.load(std::memory_order_relaxed) && !waits_.load(std::memory_order_relaxed) &&
         std::chrono::steady_clock::now().time_since_epoch().count() >=
             busSlowUntil.load(std::memory_order_relaxed) &&
         slowCalls_.load(std::memory_order_relaxed) < kSlowCalls &&
         costNs_.load(std::memory_order_relaxed) < kInlineCost.count();
}

void ParsePipeline::Observe(std::chrono::steady_clock::time_point start,
                            std::chrono::steady_clock::time_point end) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  // A call slowed by the bus says nothing of the script.
  if (ns >= kSlowCall.count() &&
      end.time_since_epoch().count() >= busSlowUntil.load(std::memory_order_relaxed)) {
    slowCalls_.fetch_add(1, std::memory_order_relaxed);
  }
  const std::int64_t was = costNs_.load(std::memory_order_relaxed);
  costNs_.store(was + (ns - was) / 4, std::memory_order_relaxed);
  observed_.store(true, std::memory_order_relaxed);
}

bool ParsePipeline::BeginDrain() {
  std::lock_guard lock(vmsMu_);
  if (stopped_) return false;
  ++draining_;
  return true;
}

void ParsePipeline::EndDrain() {
  std::lock_guard lock(vmsMu_);
  if (--draining_ == 0) drainedCv_.notify_all();
}

void ParsePipeline::Drain() {
  drainPosted_ = false;
  {
    std::lock_guard lock(vmsMu_);
    if (stopped_) {
      if (--draining_ == 0) drainedCv_.notify_all();
      return;
    }
  }
  // No VM is made here: the first messages of a table are parsed on the executor.
  auto vm = TakeVm(false);
  if (vm != nullptr) {
    // A short turn: the other connections of this thread wait for it.
    const auto end = std::chrono::steady_clock::now() + kInlineTurn;
    for (int n = 0; n < kInlineMessages && InlineOk(); ++n) {
      auto msg = queue_.Take();
      if (!msg) break;
      const auto t0 = std::chrono::steady_clock::now();
      if (!Handle(*vm, *msg, true)) {
        queue_.PutBack(std::move(*msg));
        break;
      }
      const auto t1 = std::chrono::steady_clock::now();
      Observe(t0, t1);
      if (t1 >= end) break;
    }
    GiveBack(std::move(vm));
  }
  // What is left goes to the parse executor.
  if (lane_) lane_->Notify(queue_.size());
  EndDrain();
}

bool ParsePipeline::Flush(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(orderMu_);
  // Every message taken ends in Finish (parsed, failed or dropped), which wakes this wait once
  // it has written; a message still queued is taken by the lane or the network thread.
  return writtenCv_.wait_until(lock, until, [&] {
    return !writing_ && queue_.size() == 0 && nextWrite_ == queue_.taken() + 1;
  });
}

void ParsePipeline::Stop() {
  {
    std::lock_guard lock(vmsMu_);
    if (stopped_) return;
    stopped_ = true;
    // Scripts running now end at once, not when they are done or their time is up.
    for (JSvm* vm : all_) vm->Interrupt();
  }
  if (const size_t left = queue_.Close(); left > 0) {
    core_->metrics.Unparsed(UnparsedReason::kStopped, left);
    log_.Warnf("报文解析: 设备表%s停止时还有%d条报文未解析, 已丢弃", core_->id(), left);
  }
  if (lane_) lane_->Close();
  {
    std::unique_lock lock(vmsMu_);
    drainedCv_.wait(lock, [&] { return draining_ == 0; });
  }
  for (size_t n = 0, workers = workers_; n < workers; ++n) {
    log_.Infof("报文解析: 设备表=%s退出数据处理脚本执行进程%d", core_->id(), n);
  }
}

void ParsePipeline::Handle(JSvm& vm, BrokerMessage& msg) {
  Handle(vm, msg, false);
}

bool ParsePipeline::Handle(JSvm& vm, BrokerMessage& msg, bool on_network_thread) {
  const logger::Logger& log = log_;
  const logger::Context& receive_ctx = receiveCtx_;
  if (logger::IsLevelEnabled(logger::DebugLevel)) {
    logger::NewDataContext(receive_ctx, msg.topic).Debugf("接收topic");
    logger::NewDataContext(receive_ctx, msg.payload).Debugf("接收payload");
  }
  const std::span<const std::uint8_t> payload(
      reinterpret_cast<const std::uint8_t*>(msg.payload.data()), msg.payload.size());
  auto records = on_network_thread ? vm.TryParse(core_->ctx, msg.topic, payload, msg.props.get())
                                   : vm.parse(core_->ctx, msg.topic, payload, msg.props.get());
  if (!records.ok() && on_network_thread) {
    switch (KindOfScriptError(records.error())) {
      case ScriptErrorKind::kWouldWait:
        // The script waits (a sleep, a publish, a platform call): never here again.
        if (!waits_.exchange(true)) {
          log.Infof("报文解析: 设备表%s的脚本调用需要等待, 此后在解析线程上执行", core_->id());
        }
        return false;
      case ScriptErrorKind::kBusy:
        return false;
      default:
        break;
    }
  }
  if (!records.ok()) {
    const ParseErrorKind kind = KindOf(records.error());
    core_->metrics.ParseError(kind);
    if (kind == ParseErrorKind::kTimeout) core_->metrics.script_timeouts->Inc();
    log.Errorf("报文解析: 数据处理脚本执行失败, %s", records.error());
    Finish(msg, {});
    return true;
  }
  if (records->empty()) {
    core_->metrics.ParseError(ParseErrorKind::kEmpty);
    log.Errorf("报文解析: 数据处理脚本返回结果为空, data = %s, result = %+v", msg.payload, "[]");
    Finish(msg, {});
    return true;
  }
  core_->metrics.parsed->Inc();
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
    if (cid.empty()) {
      if (debug) {
        log.Debugf("报文解析: 解析脚本处理结果, cid 字段为空, result: %v",
                   json::PrintValue(*record));
      }
    }
    auto device = core_->GetDeviceByCustomId(rid);
    if (device == nullptr) {
      log.Debugf("报文解析: 解析脚本处理结果, 使用设备自定义ID匹配, customId:  %s", rid);
      device = core_->GetDevice(rid);
    }
    if (device == nullptr) {
      core_->metrics.unmatched->Inc();
      log.Debugf("报文解析: 解析脚本处理结果, 设备(%s)不存在", rid);
      continue;
    }
    if (record->Values.empty()) {
      log.Infof("报文解析: 解析脚本处理结果, 设备(%s)解析后的报文中的values 为空", device->Id);
      continue;
    }
    Point point;
    for (const auto& tag : device->Config.Tags) {
      auto it = record->Values.find(tag.ID);
      if (it == record->Values.end()) continue;
      auto value = Coerce(tag.DataType, it->second);
      if (!value.ok()) {
        log.Errorf(
            "报文解析: 解析脚本处理结果, 设备(%s)解析后的报文中的values 字段(%s)类型转换失败, %s",
            device->Id, tag.ID, value.error());
        continue;
      }
      point.Fields.push_back(Field{tag.Base(), std::move(value).value()});
    }
    if (point.Fields.empty()) continue;
    point.Table = core_->id();
    point.ID = device->Id;
    point.CID = cid;
    point.UnixTime = record->Time;
    point.FieldTypes.emplace();
    points.push_back(std::move(point));
  }
  if (points.empty()) log.Debugf("解析后values为空");
  Finish(msg, std::move(points));
  return true;
}

void ParsePipeline::Finish(const BrokerMessage& msg, std::vector<Point> points) {
  if (msg.seq == 0) {
    if (!points.empty()) writePoints(points, msg.received);
    return;
  }
  Finish(msg.seq, msg.received, std::move(points));
}

void ParsePipeline::Finish(std::uint64_t place, std::chrono::steady_clock::time_point received,
                           std::vector<Point> points) {
  // Messages parsed side by side finish in any order; their points go to the bus in the order
  // the messages came. Whoever finishes the next one in line writes it and what it unblocks,
  // the others leave theirs: nobody waits for another message's parse.
  std::unique_lock lock(orderMu_);
  if (writing_ || place != nextWrite_) {
    finished_.emplace(place, Finished{std::move(points), received});
    return;
  }
  // Next in line, and nobody writing: this one at once (the usual case, kept off the map), then
  // whatever it unblocks.
  writing_ = true;
  ++nextWrite_;
  struct Release {
    std::unique_lock<std::mutex>& lock;
    bool& writing;
    std::condition_variable& written;
    ~Release() {
      if (!lock.owns_lock()) lock.lock();
      writing = false;
      written.notify_all();
    }
  } release{lock, writing_, writtenCv_};
  lock.unlock();
  if (!points.empty()) writePoints(points, received);
  lock.lock();
  for (auto it = finished_.begin(); it != finished_.end() && it->first == nextWrite_;
       it = finished_.begin()) {
    Finished next = std::move(it->second);
    finished_.erase(it);
    ++nextWrite_;
    lock.unlock();
    if (!next.points.empty()) writePoints(next.points, next.received);
    lock.lock();
  }
}

void ParsePipeline::writePoints(std::vector<Point>& points,
                                std::chrono::steady_clock::time_point received) {
  const logger::Context& ctx = parseCtx_;
  sdk::driver::App* app = core_->app();
  for (auto& p : points) {
    if (app == nullptr) {
      core_->metrics.write_errors->Inc();
      LogDetailError(ctx, errors::New("驱动管理连接未启动"),
                     strfmt::Sprintf("写数据点: 发送实时数据失败, point: %v", json::PrintValue(p)));
      continue;
    }
    // The bus answers later, maybe after this table has gone: the completion holds what it
    // needs, never the pipeline.
    auto point = std::make_shared<const Point>(std::move(p));
    auto done = [ctx, received, point, written = core_->metrics.points_written,
                 failed = core_->metrics.write_errors,
                 latency = core_->metrics.latency](const errors::Error& err) {
      if (err) {
        failed->Inc();
        LogDetailError(
            ctx, err,
            strfmt::Sprintf("写数据点: 发送实时数据失败, point: %v", json::PrintValue(*point)));
        return;
      }
      // The histogram first: whoever sees the count sees its observation.
      latency->Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - received).count());
      written->Inc();
    };
    const auto t0 = std::chrono::steady_clock::now();
    app->WritePointsAsync(ctx, *point, std::move(done));
    const auto t1 = std::chrono::steady_clock::now();
    if (t1 - t0 >= kSlowCall) {
      // A bus whose writes wait here (a backend without publishes that complete later) would
      // hold the network threads: no table is parsed there for a while.
      busSlowUntil.store((t1 + kBusSlowFor).time_since_epoch().count(), std::memory_order_relaxed);
    }
  }
}

}  // namespace internal::services
