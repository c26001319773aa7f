#include "internal/services/mqtt_client_driver.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/model/merge.h"
#include "internal/services/command_op.h"
#include "internal/services/debug_proxy.h"
#include "internal/services/driver_settings.h"
#include "internal/services/fault_guard.h"
#include "internal/services/mqtt_err.h"
#include "internal/services/table_fingerprint.h"
#include "jslib/vm.h"
#include "json/json.h"
#include "json/reader.h"
#include "logger/context_values.h"
#include "logger/logger.h"
#include "logger/no_wait.h"
#include "sdk/conn/mq/mqtt_client.h"
#include "sdk/driver/liveness.h"
#include "sdk/metrics/readiness.h"
#include "sdk/metrics/registry.h"
#include "strfmt/printf.h"
#include "utils/ctx_wait.h"
#include "utils/task_lane.h"

namespace internal::services {
namespace {

// How long the commands a replaced table is sending may take to finish before its stop ends
// them.
constexpr auto kReplacedSendsWait = std::chrono::seconds(1);

// A result record as the value the framework puts into its reply.
// Every object of `v` written as read: the record's JSON already has its fields in declaration
// order and its maps sorted.
void KeepOrder(json::Value& v) {
  if (v.is_array()) {
    for (auto& e : v.as_array()) KeepOrder(e);
  } else if (v.is_object()) {
    v.as_object().KeepOrder();
    for (auto& m : v.as_object()) KeepOrder(m.second);
  }
}

// Goes through text: the record is marshalled, parsed back into a generic value, and its objects
// are then marked to keep their order. An error already held by the record, or one from either
// conversion, becomes the error of the result.
template <class T>
errors::Result<json::Value> AsValue(const errors::Result<T>& record) {
  if (!record.ok()) return record.error();
  auto text = json::Marshal(*record);
  if (!text.ok()) return text.error();
  auto value = json::Parse(*text);
  if (value.ok()) KeepOrder(*value);
  return value;
}

// Rewrites the value in place, walking down through arrays and objects. A password key loses its
// whole value whatever its type: {"password":123,"x":{"password":"p"}} ends with "******" in both
// places. The key is tested before the type, so a password never reaches the address branch, which
// would mask it as an address instead.
void Mask(json::Value& v) {
  if (v.is_array()) {
    for (auto& e : v.as_array()) Mask(e);
  } else if (v.is_object()) {
    for (auto& m : v.as_object()) {
      if (json::KeyEqualFold(m.first, "password")) {
        m.second = json::Value("******");
      } else if (m.second.is_string()) {
        // Broker addresses may carry credentials of their own.
        m.second = json::Value(sdk::conn::mq::MaskAddress(m.second.as_string()));
      } else {
        Mask(m.second);
      }
    }
  }
}

}  // namespace

std::string MaskPasswords(std::string_view config) {
  auto doc = json::Parse(config);
  if (!doc.ok()) return "<不是JSON, 不显示>";
  Mask(*doc);
  auto text = json::Marshal(*doc);
  // If marshalling fails, a fixed placeholder is returned, never the original text, since that
  // still holds the passwords.
  return text.ok() ? *text : std::string("<不显示>");
}

MqttClientDriver::MqttClientDriver()
    : state_(std::make_shared<State>()),
      queueBudget_(kDefaultQueueMemoryMiB << 20),
      parse_(std::max(2U, std::thread::hardware_concurrency()), "parse"),
      events_(2, "table-ev"),
      responses_(2, "resp"),
      builders_(std::clamp(std::thread::hardware_concurrency(), 1U, 8U), "build") {
  auto& liveness = sdk::driver::Liveness::Default();
  alive_.push_back(liveness.AddExecutor("parse", parse_));
  alive_.push_back(liveness.AddExecutor("table-ev", events_));
  alive_.push_back(liveness.AddExecutor("resp", responses_));
  // Both read the state through its shared pointer only: a Start in progress never blocks them.
  queueDepth_ =
      sdk::metrics::Registry::Default().AddCollector([this](sdk::metrics::Exposition& out) {
        out.Family("mqtt_driver_queue_depth", "Messages waiting for the table's parse workers.",
                   "gauge");
        for (const auto& [id, client] : *tableClients()) {
          out.Sample("mqtt_driver_queue_depth", {{"table", id}},
                     static_cast<std::uint64_t>(client->queue_depth()));
        }
      });
  queueMemory_ =
      sdk::metrics::Registry::Default().AddCollector([this](sdk::metrics::Exposition& out) {
        out.Family("mqtt_driver_queue_memory_bytes",
                   "Bytes of device messages and answers waiting, in all tables.", "gauge");
        out.Sample("mqtt_driver_queue_memory_bytes", {},
                   static_cast<std::uint64_t>(queueBudget_.used()));
        out.Family("mqtt_driver_queue_memory_limit_bytes",
                   "The queue memory's limit (queueMemory).", "gauge");
        out.Sample("mqtt_driver_queue_memory_limit_bytes", {},
                   static_cast<std::uint64_t>(queueBudget_.limit()));
      });
  tablesReady_ = sdk::metrics::Readiness::Default().Add("tables", [this] {
    sdk::metrics::Check check;
    const auto clients = tableClients();
    if (clients->empty()) {
      check.ready = false;
      check.reason = "no table is running: waiting for a start request";
      return check;
    }
    for (const auto& [id, client] : *clients) {
      if (std::string why = client->NotConnected(); !why.empty()) check.items[id] = why;
    }
    if (!check.items.empty()) {
      check.ready = false;
      check.reason = strfmt::Sprintf("%d of %d tables not connected to their broker",
                                     check.items.size(), clients->size());
    }
    return check;
  });
}

MqttClientDriver::~MqttClientDriver() {
  alive_.clear();
  queueDepth_.Reset();
  tablesReady_.Reset();
  queueMemory_.Reset();
  // The tables go now, while the executors, the timers and the queue budget they use are
  // still there (members are destroyed after this body).
  std::ignore = Replace(std::make_shared<State>());
  tables_.Cancel();
}

// Copies the pointer under the lock and lets the caller work without it. The copy is a snapshot: a
// Replace that follows neither changes nor frees it while the caller holds it.
std::shared_ptr<const MqttClientDriver::State> MqttClientDriver::state() const {
  std::lock_guard lock(lock_);
  return state_;
}

std::shared_ptr<const MqttClientDriver::State> MqttClientDriver::Replace(
    std::shared_ptr<const State> next) {
  std::shared_ptr<const State> previous;
  const std::shared_ptr<const ClientMap> next_clients = next->tableClients;
  {
    std::lock_guard lock(lock_);
    previous = std::exchange(state_, std::move(next));
  }
  // The tables `next` carries over go on; the others stop, those it replaces once the commands
  // they took are sent (all of them within one second: their replacements take messages only
  // after).
  std::vector<TableClient*> replaced;
  for (const auto& [id, client] : *previous->tableClients) {
    auto it = next_clients->find(id);
    if (it == next_clients->end()) {
      client->stop();
    } else if (it->second != client) {
      replaced.push_back(client.get());
    }
  }
  const auto until = std::chrono::steady_clock::now() + kReplacedSendsWait;
  for (TableClient* client : replaced) client->FinishSends(until);
  for (TableClient* client : replaced) client->stop();
  return previous;
}

std::shared_ptr<const MqttClientDriver::ClientMap> MqttClientDriver::tableClients() const {
  return state()->tableClients;
}

// The first application given is the one kept: the exchange succeeds while app_ is still null, and
// later calls change nothing.
void MqttClientDriver::SetApp(sdk::driver::App& app) {
  sdk::driver::App* none = nullptr;
  app_.compare_exchange_strong(none, &app);
}

// The defaults are written into the caller's instance before the loop, because each merge reads
// them from there. The tables kept stay in their configured order.
std::vector<model::Table> TablesToBuild(const logger::Context& ctx,
                                        model::InstanceConfig& instance) {
  model::instanceConfigDefaultVault(instance);
  std::vector<model::Table> kept;
  for (const auto& table : instance.Tables) {
    model::Table merged = model::mergeInstAndTableConfig(ctx, instance, table);
    if (table.Devices.empty()) {
      logger::WithContext(ctx).Infof("驱动启动: 该设备表%s下没有设备", table.Id);
      continue;
    }
    kept.push_back(std::move(merged));
  }
  return kept;
}

namespace {

// How long a start waits for the first connection attempt of the tables it rebuilds, so that
// a rebuilt table serves commands from the swap on: a reachable broker answers in
// milliseconds; an unreachable one is not waited for longer.
constexpr auto kReplacementConnectWait = std::chrono::seconds(5);

// What a table was built with besides its definition: a change of it rebuilds the table.
bool SameEnv(const TableEnv& a, const TableEnv& b) {
  return a.limits.timeout == b.limits.timeout && a.overflow == b.overflow &&
         a.devices_per_worker == b.devices_per_worker;
}

// Counts down the first connection attempts of a start's rebuilt tables.
class AttemptLatch {
 public:
  explicit AttemptLatch(size_t n) : left_(n) {}
  void Done() {
    std::lock_guard lock(mu_);
    if (left_ > 0 && --left_ == 0) cv_.notify_all();
  }
  void WaitFor(std::chrono::steady_clock::duration limit) {
    const logger::BoundedWait bounded("the first connection of the tables a start rebuilds",
                                      std::chrono::steady_clock::now() + limit);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t left_;  // guarded by mu_
};

}  // namespace

errors::Error MqttClientDriver::Start(const logger::Context& ctx, sdk::driver::App& app,
                                      const json::Bytes& config) {
  std::lock_guard start_lock(startMu_);
  auto log = logger::WithContext(ctx);
  if (app_.load() == nullptr) {
    log.Infof("驱动启动");
    SetApp(app);
  }
  // The running tables serve until the start is done with them: kept and updated ones carry
  // over, rebuilt ones serve until their replacements are built; a start that fails ends them
  // all and leaves no table.
  auto fresh = std::make_shared<State>();
  fresh->ctx = logger::Context::Background().WithCancel();
  {
    // A stop ends this start's top levels and dials rather than wait for them.
    std::lock_guard lock(lock_);
    building_ = fresh->ctx;
  }
  auto fail = [&](errors::Error err) {
    Replace(std::make_shared<State>());
    return err;
  };
  const std::string_view text(reinterpret_cast<const char*>(config.data()), config.size());
  if (log.Enabled(logger::Severity::kDebug)) log.Debugf("服务启动,配置=%s", MaskPasswords(text));
  model::InstanceConfig instance;
  if (auto err = json::Unmarshal(text, instance)) {
    logger::WithContext(logger::NewErrorContext(ctx, err)).Errorf("驱动启动: 反序列化配置失败");
    return fail(err);
  }
  if (instance.Tables.empty()) {
    log.Errorf("驱动启动: 无设备表信息");
    return fail(errors::New("驱动启动: 无设备表信息"));
  }
  std::vector<model::Table> defined = TablesToBuild(ctx, instance);
  // A table id given twice: the last one counts, as it always did.
  {
    std::map<std::string, size_t> last;
    for (size_t i = 0; i < defined.size(); ++i) last[defined[i].Id] = i;
    std::vector<model::Table> unique;
    for (size_t i = 0; i < defined.size(); ++i) {
      if (last[defined[i].Id] == i) unique.push_back(std::move(defined[i]));
    }
    defined = std::move(unique);
  }
  TableEnv env = ReadTableEnv(app_.load());
  env.timers = &timers_;
  env.parse = &parse_;
  env.events = &events_;
  env.responses = &responses_;
  env.queue_budget = &queueBudget_;
  env.limits.stop = fresh->ctx;
  queueBudget_.SetLimit(env.queue_memory_mib << 20);

  // Each table against the running one of its id: kept, updated in place, or built.
  const std::shared_ptr<const ClientMap> running = tableClients();
  auto clients = std::make_shared<ClientMap>();
  struct Build {
    model::Table table;
    TableFingerprint fingerprint;
    bool replaces = false;  // a running table of the same id serves until it is built
  };
  std::vector<Build> builds;
  size_t kept = 0, updated = 0;
  // Two tables that keep their sessions under one client identifier on one broker would take
  // the session from each other, each then getting the other's subscriptions: the later one
  // is refused.
  std::map<std::pair<std::string, std::string>, std::string> sessions;
  for (const model::Table& table : defined) {
    model::Table complete = model::mergeConfig(table);
    if (const model::Settings& s = complete.Device.Settings;
        s.PersistentSession.value_or(false) && !model::isEmptyString(s.ClientID)) {
      const auto [first, inserted] = sessions.try_emplace({s.Server, s.ClientID}, complete.Id);
      if (!inserted) {
        logger::WithContext(logger::NewTableContext(ctx, complete.Id))
            .Errorf(
                "驱动启动: 设备表%s与设备表%s以同一clientId=%s在服务器%s保持会话, "
                "两者会互相取代会话; 设备表%s未启动",
                complete.Id, first->second, s.ClientID, s.Server, complete.Id);
        continue;
      }
    }
    const TableFingerprint fingerprint = FingerprintOf(complete);
    auto it = running->find(complete.Id);
    const bool replaces = it != running->end() && !it->second->core().aborted();
    if (replaces && env.keep_unchanged && it->second->launched() &&
        SameEnv(it->second->core().env, env)) {
      const std::shared_ptr<TableClient>& client = it->second;
      const TableChange change = Compare(client->fingerprint(), fingerprint);
      if (change != TableChange::kRebuilt) {
        if (change == TableChange::kKept) {
          ++kept;
        } else {
          // At once: commands and messages from now on see the new devices.
          client->Update(std::move(complete), fingerprint);
          ++updated;
        }
        (*clients)[client->id()] = client;
        continue;
      }
    }
    builds.push_back(Build{std::move(complete), fingerprint, replaces});
  }

  // Tables are built on a few threads at once: making their script VMs is most of the time to
  // their first points, and the VMs spread over the engine instances.
  std::mutex clients_mu;
  std::atomic<size_t> next{0};
  std::vector<std::shared_ptr<TableClient>> replacements, added;
  // The new tables' VMs keep to engine instances of their own while they are built: a top level
  // that runs long holds up no running table.
  jslib::VmBatch batch;
  // Builds under way at once keep within the scripts' budget, however many threads build:
  // each may take its instance's whole ceiling while its top level runs.
  std::mutex room_mu;
  std::condition_variable room_cv;
  size_t under_way = 0;
  auto build = [&] {
    const jslib::VmBatch::Member member(batch);
    for (size_t i = next++; i < builds.size(); i = next++) {
      Build& b = builds[i];
      const std::string id = b.table.Id;
      const logger::Context table_ctx = logger::NewTableContext(ctx, id);
      {
        std::unique_lock lock(room_mu);
        // Waits with the driver's run, not the request's deadline: a start that ends (a stop)
        // builds on, and its top levels end at once then.
        ::utils::WaitUntil(fresh->ctx, room_cv, lock, std::chrono::steady_clock::time_point::max(),
                           [&] { return jslib::RoomToMake(under_way); });
        ++under_way;
      }
      auto client = TableClient::newTableClient(table_ctx, tables_, std::move(b.table), env);
      {
        std::lock_guard lock(room_mu);
        --under_way;
      }
      room_cv.notify_all();
      if (!client.ok()) {
        LogDetailError(table_ctx, client.error(),
                       strfmt::Sprintf("驱动启动: 创建客户端失败, 设备表=%s", id));
        continue;
      }
      (*client)->set_fingerprint(b.fingerprint);
      std::lock_guard lock(clients_mu);
      (b.replaces ? replacements : added).push_back(*client);
      (*clients)[id] = std::move(client).value();
    }
  };
  const auto build_start = std::chrono::steady_clock::now();
  {
    ::utils::TaskLane builders(builders_, builders_.threads());
    for (size_t i = 0; i < std::min(builds.size(), builders_.threads()); ++i) {
      builders.Submit(build);
    }
    builders.Stop();
  }
  log.Infof("驱动启动: 已创建%d个设备表客户端, 用时%dms", replacements.size() + added.size(),
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  build_start)
                .count());
  auto launch = [&](const std::shared_ptr<TableClient>& client,
                    TableClient::LaunchOptions options) {
    const std::string id = client->id();
    const logger::Context table_ctx = logger::NewTableContext(ctx, id);
    client->Launch(
        [table_ctx, id](const errors::Error& err) {
          LogDetailError(table_ctx, err,
                         strfmt::Sprintf("驱动启动: 启动设备表mqtt客户端, 设备表=%s", id));
        },
        std::move(options));
  };
  // A rebuilt table connects while the one it replaces still serves, so that commands find it
  // connected from the swap on; it takes messages only after the swap, once the old one has let
  // go of its broker, so that no message is taken twice.
  // A table with a kept session connects only after the swap: its client identifier is the old
  // one's, and the broker would take the session from whichever connected last.
  const size_t held = static_cast<size_t>(std::count_if(
      replacements.begin(), replacements.end(), [](const auto& c) { return !c->KeepsSession(); }));
  if (held > 0) {
    auto latch = std::make_shared<AttemptLatch>(held);
    for (const auto& client : replacements) {
      if (client->KeepsSession()) continue;
      launch(client, {.first_attempt = [latch] { latch->Done(); }, .held = true});
    }
    latch->WaitFor(kReplacementConnectWait);
  }
  size_t removed = 0;
  for (const auto& [id, client] : *running) removed += clients->count(id) == 0 ? 1 : 0;
  log.Infof("驱动启动: 保留设备表%d个, 原地更新%d个, 重建%d个, 移除%d个, 新增%d个", kept, updated,
            replacements.size(), removed, added.size());
  // The whole state at once: a request sees the old tables or the new ones, never none.
  auto built = std::make_shared<State>();
  built->ctx = fresh->ctx;
  built->tableClients = clients;
  std::shared_ptr<const State> previous = Replace(built);
  for (const auto& client : replacements) {
    if (client->KeepsSession()) {
      launch(client, {});
    } else {
      client->Release();
    }
  }
  for (const auto& client : added) launch(client, {});
  // Series of tables that are gone leave the exposition; kept tables continue theirs.
  for (const auto& [id, client] : *previous->tableClients) {
    if (clients->count(id) == 0) TableMetrics::Forget(id);
  }
  // After a start that let go of a good part of the tables, their memory goes back to the
  // system now, not at some later allocation: the allocator's arenas would otherwise keep it.
  // Not for a few: a full collection of every engine instance takes longer than the start.
  previous.reset();
  const size_t released = removed + replacements.size();
  if (released > 0 && released * 4 >= running->size()) {
    jslib::ReleaseMemory();
    malloc_trim(0);
  }
  return errors::Error();
}

// Cancels first, without startMu_, because a Start holds that mutex until it returns and waiting
// for it first would mean sitting out the whole build. Once the mutex is free, whatever that Start
// put in place is stopped too. With no table in the map there is nothing further to do.
errors::Error MqttClientDriver::Stop(const logger::Context& ctx, sdk::driver::App&) {
  {
    std::lock_guard lock(lock_);
    building_.Cancel();
  }
  std::lock_guard start_lock(startMu_);
  auto log = logger::WithContext(ctx);
  log.Infof("停止驱动: 开始");
  auto s = state();
  if (!s->tableClients->empty()) {
    s->ctx.Cancel();
    for (const auto& [id, client] : *s->tableClients) client->stop();
    log.Infof("停止驱动: 完成");
  }
  return errors::Error();
}

// Runs the ids one after another as single commands under the same serial number. Their results
// are discarded, so an id that fails does not keep the later ones from being tried, and the caller
// cannot tell from the reply which of them failed.
errors::Result<json::Value> MqttClientDriver::BatchRun(
    const logger::Context& ctx, sdk::driver::App& app,
    const sdk::driver::entity::BatchCommand& command) {
  auto log = logger::WithContext(ctx);
  log.Debugf("批量下发指令: 开始");
  for (const auto& id : command.Ids) {
    sdk::driver::entity::Command single;
    single.Table = command.Table;
    single.Id = id;
    single.SerialNo = command.SerialNo;
    single.Command_ = command.Command;
    std::ignore = Run(ctx, app, single);
  }
  log.Debugf("批量下发指令: 结束");
  return json::Value();
}

errors::Result<json::Value> MqttClientDriver::Debug(const logger::Context&, sdk::driver::App&,
                                                    const json::Bytes&) {
  return errors::New("未实现");
}

errors::Result<json::Value> MqttClientDriver::HttpProxy(const logger::Context& ctx,
                                                        sdk::driver::App& app,
                                                        const std::string& type,
                                                        const sdk::driver::HttpHeader&,
                                                        const json::Bytes& body) {
  // Read again for each request, so debug runs do not depend on a Start having happened.
  const ScriptLimits limits = ReadTableEnv(&app).limits;
  if (type == "debugParse") return AsValue(debugParse(ctx, body, limits));
  if (type == "debugCommand") return AsValue(debugCommand(ctx, body, *tableClients(), limits));
  return errors::New("未知的请求类型,目前支持的请求类型:debugParse,debugCommand");
}

errors::Result<json::Value> MqttClientDriver::Run(const logger::Context& ctx, sdk::driver::App& app,
                                                  const sdk::driver::entity::Command& command) {
  SetApp(app);
  return RecoverCommand(ctx, [&] { return RunCommand(ctx, command); });
}

// Checks run from the command itself outward: its text, its op, the table, then the device. Each
// failure returns before anything is sent, and each has its own message or names the device id.
errors::Result<json::Value> MqttClientDriver::RunCommand(
    const logger::Context& ctx, const sdk::driver::entity::Command& command) {
  auto log = logger::WithContext(ctx);
  const std::string_view text(reinterpret_cast<const char*>(command.Command_.data()),
                              command.Command_.size());
  if (log.Enabled(logger::Severity::kDebug)) {
    log.Debugf("下发指令: 流水号=%s, 设备=%s, 指令内容=%s, 开始", command.SerialNo, command.Id,
               text);
  }
  model::Cmd cmd;
  if (json::Unmarshal(text, cmd)) return errors::Errorf("下发指令: op类型错误: %s", command.Id);
  auto op = TakeOp(cmd, command.Id);
  if (!op.ok()) return op.error();
  auto clients = tableClients();
  if (clients->empty()) return errors::Errorf("下发指令: 设备不存在: %s", command.Id);
  auto it = clients->find(command.Table);
  if (it == clients->end()) {
    return errors::Errorf("下发指令: 设备表客户端不存在: %s", command.Id);
  }
  // A reference into the map is enough, since the local clients pointer keeps the map and its
  // clients alive through the send, even if a Start swaps the state meanwhile.
  const std::shared_ptr<TableClient>& client = it->second;
  if (client->core().GetDevice(command.Id) == nullptr) {
    return errors::Errorf("下发指令: 设备不存在: %s", command.Id);
  }
  auto result = client->commands().sendCommand(ctx, command.SerialNo, command.Id, *op);
  if (!result.ok()) {
    LogDetailError(ctx, result.error(),
                   strfmt::Sprintf("下发指令: 流水号=%s, 表id=%s, 设备=%s, 失败", command.SerialNo,
                                   client->id(), command.Id));
    return result.error();
  }
  log.Debugf("下发指令: 流水号=%s, 设备=%s, 完成", command.SerialNo, command.Id);
  // Success has two forms: a command may finish without a value, which gives an empty reply, or
  // with one, which is moved into the reply.
  if (!*result) return json::Value();
  return json::Value(std::move(**result));
}

errors::Result<std::string> MqttClientDriver::Schema(const logger::Context&, sdk::driver::App&) {
  return std::string();
}

errors::Result<json::Value> MqttClientDriver::WriteTag(const logger::Context&, sdk::driver::App&,
                                                       const sdk::driver::entity::Command&) {
  return errors::New("不支持数据点写入");
}

}  // namespace internal::services
