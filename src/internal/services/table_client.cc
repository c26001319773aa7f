#include "internal/services/table_client.h"

#include <algorithm>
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
  auto core = std::make_shared<TableCore>(start_ctx, root_ctx, std::move(table), env);
  std::shared_ptr<TableClient> tc(new TableClient(core));
  auto vm = NewTableVm(start_ctx, core->id(), core->settings.Javascript, nullptr, nullptr,
                       env.limits, core->placement);
  if (!vm.ok()) return errors::Errorf("创建初始化脚本执行器失败, %+v", vm.error());
  tc->handlers_ = (*vm)->Handlers();
  tc->session_ = std::make_shared<BrokerSession>(core);
  tc->pipeline_ = std::make_unique<ParsePipeline>(core);
  const auto defines = [&](const char* name) {
    return std::find(tc->handlers_.begin(), tc->handlers_.end(), name) != tc->handlers_.end();
  };
  // A table VM runs the on-connect hook (and the commands). A script without the hook needs
  // none until its first command: the VM made to learn its handlers parses instead, one VM
  // less per such table, and the commands get theirs when one first comes.
  if (defines("OnConnectHandle")) {
    tc->vm_ = std::move(vm).value();
  } else {
    tc->pipeline_->Adopt(std::move(vm).value());
  }
  std::weak_ptr<BrokerSession> session = tc->session_;
  tc->commands_ = std::make_shared<CommandTracker>(
      core, tc->vm_, defines("CommandHandle"), defines("ResponseHandle"),
      [session]() -> std::shared_ptr<MqttCli> {
        auto s = session.lock();
        MqttCli* cli = s ? s->cli() : nullptr;
        // Shares the session's life: the client is not closed under the one who uses it.
        return cli == nullptr ? nullptr : std::shared_ptr<MqttCli>(s, cli);
      });
  return tc;
}

TableClient::TableClient(std::shared_ptr<TableCore> core) : core_(std::move(core)) {}

TableClient::~TableClient() {
  stop();
}

void TableClient::Launch(const std::function<void(const errors::Error&)>& on_error) {
  Launch(on_error, LaunchOptions{});
}

void TableClient::Launch(const std::function<void(const errors::Error&)>& on_error,
                         LaunchOptions options) {
  BrokerSession::Handlers handlers;
  handlers.connected = [this](MqttCli& cli, const std::function<void()>& done) {
    OnConnected(cli, done);
  };
  ParsePipeline* pipeline = pipeline_.get();
  handlers.data = [pipeline](const std::string& topic, std::string&& payload,
                             const sdk::conn::mq::MessageProps& props) {
    pipeline->Put(topic, std::move(payload), props);
  };
  CommandTracker* commands = commands_.get();
  handlers.response = [commands](const std::string& topic, std::string&& payload,
                                 const sdk::conn::mq::MessageProps& props) {
    commands->Put(topic, std::move(payload), props);
  };
  handlers.admit = [pipeline](size_t bytes) { return pipeline->Admit(bytes); };
  if (auto err = session_->Make(std::move(handlers))) {
    on_error(err);
    if (options.first_attempt) options.first_attempt();
    return;
  }
  // The consumers are ready before the first message can come.
  pipeline_->Start(session_->cli());
  commands_->Start();
  session_->Connect(std::move(options.first_attempt), options.held);
}

void TableClient::Update(model::Table next, const TableFingerprint& fingerprint) {
  fingerprint_ = fingerprint;
  core_->Update(std::move(next));
  pipeline_->Resize();
  session_->Resubscribe();
}

bool TableClient::KeepsSession() const {
  return core_->settings.PersistentSession.value_or(false);
}

void TableClient::stop() {
  // A kept session's broker counts what it delivered as done (the library acknowledges a QoS 1
  // message as it reads it): the connection goes first, and what came is parsed and written
  // before the rest of the table stops, for a bounded time.
  if (KeepsSession() && session_ && pipeline_ && !core_->aborted()) {
    session_->Stop();
    if (!pipeline_->Flush(std::chrono::steady_clock::now() + kFlushOnStop)) {
      logger::WithContext(core_->start_ctx)
          .Warnf("停止设备表%s: %ds内未能处理完已接收的报文, 其余报文丢弃", core_->id(),
                 std::chrono::duration_cast<std::chrono::seconds>(kFlushOnStop).count());
    }
  }
  // Every timer, wait and resend of the table ends; then the scripts: a call under way ends at
  // once, and the parts' waits for it are short.
  core_->Abort();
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
      LogDetailError(t->core_->start_ctx,
                     errors::Errorf("设备表的脚本执行器被其他调用占用%s, 未执行OnConnectHandle",
                                    json::FormatDuration(waited)),
                     strfmt::Sprintf("mqtt客户端: 调用onConnect脚本失败, 设备表=%s", t->id()));
      self->done();
    });
  }
};

void TableClient::OnConnected(MqttCli& cli, const std::function<void()>& done) {
  if (vm_ == nullptr) return done();  // no hook
  utils::TimerService* timers = core_->env.timers;
  const auto wait = ConnectHookLimit(core_->env);
  // The table VM may be held by a slow command: an event thread, which other tables share, does
  // not wait for it. The hook runs on the table's event lane when the VM lets go; past the time
  // a call may run it is given up, and the subscriptions are made in any case.
  if (timers != nullptr) {
    auto pending = std::make_shared<PendingHook>();
    pending->table = weak_from_this();
    pending->session = session_;
    pending->done = done;
    if (vm_->NotifyWhenFree([pending] { pending->Post(); })) {
      timers->After(core_->ctx, wait, [pending, wait] { pending->GiveUp(wait); });
      return;
    }
  }
  RunConnectHook(cli);
  done();
}

void TableClient::RunConnectHook(MqttCli& cli) {
  // Seen free just now: a call that took it meanwhile is waited for no longer than one call.
  if (auto err =
          vm_->onConnect(core_->ctx.WithTimeout(ConnectHookLimit(core_->env)), core_.get(), &cli)) {
    if (KindOfScriptError(err) != ScriptErrorKind::kNoHandler) {
      LogDetailError(core_->start_ctx, err,
                     strfmt::Sprintf("mqtt客户端: 调用onConnect脚本失败, 设备表=%s", id()));
    }
  }
}

}  // namespace internal::services
