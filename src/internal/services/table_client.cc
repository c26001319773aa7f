#include "internal/services/table_client.h"

#include <atomic>

#include "internal/model/merge.h"
#include "internal/services/mqtt_err.h"
#include "json/duration.h"
#include "logger/logger.h"
#include "strfmt/printf.h"
#include "utils/timer_service.h"

namespace internal::services {

errors::Result<std::shared_ptr<TableClient>> TableClient::newTableClient(
    const logger::Context& start_ctx, const logger::Context& root_ctx, model::Table table,
    const TableEnv& env) {
  std::shared_ptr<TableClient> tc(new TableClient(start_ctx, root_ctx, std::move(table), env));
  auto vm = NewTableVm(start_ctx, tc->tableConfig_.Id, tc->tableConfig_.Device.Settings.Javascript,
                       nullptr, nullptr, env.limits, tc->placement_);
  if (!vm.ok()) return errors::Errorf("创建初始化脚本执行器失败, %+v", vm.error());
  tc->vm_ = std::move(vm).value();
  tc->session_ =
      std::make_shared<BrokerSession>(start_ctx, root_ctx, tc->tableConfig_, tc->metrics_, env);
  tc->pipeline_ = std::make_unique<ParsePipeline>(start_ctx, root_ctx, tc->tableConfig_, *tc,
                                                  tc->metrics_, tc->placement_, env);
  std::weak_ptr<BrokerSession> session = tc->session_;
  tc->commands_ =
      std::make_shared<CommandTracker>(start_ctx, root_ctx, tc->tableConfig_, *tc, tc->metrics_,
                                       tc->placement_, env, tc->vm_, [session]() -> MqttCli* {
                                         auto s = session.lock();
                                         return s ? s->cli() : nullptr;
                                       });
  return tc;
}

TableClient::TableClient(const logger::Context& start_ctx, const logger::Context& root_ctx,
                         model::Table table, TableEnv env)
    : driverStartCtx_(start_ctx),
      ctx_(root_ctx),
      tableConfig_(std::move(table)),
      env_(std::move(env)),
      metrics_(tableConfig_.Id),
      placement_(std::make_shared<ScriptPlacement>()) {
  placement_->metrics = &metrics_;
  metrics_.quarantined->Set(0);
  for (const auto& d : tableConfig_.Devices) devices_[d.Id] = &d;
  for (const auto& d : tableConfig_.Devices) {
    auto custom = model::TrimSpace(d.Config.Settings.CustomId);
    if (!custom.empty()) customI2deviceId_[std::string(custom)] = d.Id;
  }
}

TableClient::~TableClient() {
  stop();
}

const model::Device* TableClient::GetDevice(const std::string& id) const {
  std::shared_lock lock(rwLock_);
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : it->second;
}

const model::Device* TableClient::GetDeviceByCustomId(const std::string& custom_id) const {
  std::shared_lock lock(rwLock_);
  auto c = customI2deviceId_.find(custom_id);
  if (c == customI2deviceId_.end()) return nullptr;
  auto it = devices_.find(c->second);
  return it == devices_.end() ? nullptr : it->second;
}

void TableClient::Launch(const std::function<void(const errors::Error&)>& on_error) {
  BrokerSession::Handlers handlers;
  handlers.connected = [this](MqttCli& cli, const std::function<void()>& done) {
    OnConnected(cli, done);
  };
  ParsePipeline* pipeline = pipeline_.get();
  handlers.data = [pipeline](const std::string& topic, std::string&& payload) {
    pipeline->Put(topic, std::move(payload));
  };
  CommandTracker* commands = commands_.get();
  handlers.response = [commands](const std::string& topic, std::string&& payload) {
    commands->Put(topic, std::move(payload));
  };
  handlers.admit = [pipeline](size_t bytes) { return pipeline->Admit(bytes); };
  if (auto err = session_->Start(std::move(handlers))) {
    on_error(err);
    return;
  }
  pipeline_->Start(session_->cli());
  commands_->Start(shared_from_this(), !session_->response_topics().empty());
}

void TableClient::stop() {
  // The scripts first: a call under way ends at once, and the parts' waits for it are short.
  if (vm_ != nullptr) vm_->Interrupt();
  if (commands_) commands_->Stop();
  if (pipeline_) pipeline_->Stop();
  if (session_) session_->Stop();
}

namespace {

// How long the on-connect hook may wait for the table VM (and run): a call's limit, or this
// when calls have none.
std::chrono::milliseconds ConnectHookLimit(const TableEnv& env) {
  return env.limits.timeout.count() > 0 ? env.limits.timeout : std::chrono::seconds(10);
}

}  // namespace

// One connection's on-connect hook while the table VM is held: run on the table's event lane
// when the VM lets go, or given up at its deadline. It holds neither the table nor its session,
// so that whoever lets the VM go never ends up destroying them.
struct TableClient::PendingHook : std::enable_shared_from_this<PendingHook> {
  std::weak_ptr<TableClient> table;
  std::weak_ptr<BrokerSession> session;
  std::function<void()> done;
  std::atomic<bool> settled{false};

  // When the VM is let go, on the thread that lets it go: hands on, never waits.
  void Post() {
    if (auto s = session.lock()) s->Post([self = shared_from_this()] { self->Run(); });
  }
  // On the event lane: the hook if the VM is still free, else wait for its next release.
  void Run() {
    if (settled.load()) return;
    auto t = table.lock();
    if (!t) return;
    if (t->vm_->NotifyWhenFree([self = shared_from_this()] { self->Post(); })) return;
    if (settled.exchange(true)) return;
    if (MqttCli* cli = t->session_->cli(); cli != nullptr) t->RunConnectHook(*cli);
    done();
  }
  // At the deadline, on a timer thread.
  void GiveUp(std::chrono::milliseconds waited) {
    if (settled.exchange(true)) return;
    auto s = session.lock();
    if (!s) return;
    s->Post([self = shared_from_this(), waited] {
      auto t = self->table.lock();
      if (!t) return;
      LogDetailError(t->driverStartCtx_,
                     errors::Errorf("设备表的脚本执行器被其他调用占用%s, 未执行OnConnectHandle",
                                    json::FormatDuration(waited)),
                     strfmt::Sprintf("mqtt客户端: 调用onConnect脚本失败, 设备表=%s", t->id()));
      self->done();
    });
  }
};

void TableClient::OnConnected(MqttCli& cli, const std::function<void()>& done) {
  utils::TimerService* timers = env_.timers;
  const auto wait = ConnectHookLimit(env_);
  // The table VM may be held by a slow command: an event thread, which other tables share, does
  // not wait for it. The hook runs on the table's event lane when the VM lets go; past the time
  // a call may run it is given up, and the subscriptions are made in any case.
  if (timers != nullptr) {
    auto pending = std::make_shared<PendingHook>();
    pending->table = weak_from_this();
    pending->session = session_;
    pending->done = done;
    if (vm_->NotifyWhenFree([pending] { pending->Post(); })) {
      timers->After(wait, [pending, wait] { pending->GiveUp(wait); });
      return;
    }
  }
  RunConnectHook(cli);
  done();
}

void TableClient::RunConnectHook(MqttCli& cli) {
  // Seen free just now: a call that took it meanwhile is waited for no longer than one call.
  if (auto err = vm_->onConnect(ctx_.WithTimeout(ConnectHookLimit(env_)), this, &cli)) {
    if (KindOfScriptError(err) != ScriptErrorKind::kNoHandler) {
      LogDetailError(driverStartCtx_, err,
                     strfmt::Sprintf("mqtt客户端: 调用onConnect脚本失败, 设备表=%s", id()));
    }
  }
}

}  // namespace internal::services
