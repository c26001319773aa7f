#include "internal/services/table_client.h"

#include "internal/model/merge.h"
#include "internal/services/mqtt_err.h"
#include "logger/logger.h"
#include "strfmt/printf.h"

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
  handlers.connected = [this](MqttCli& cli) { OnConnected(cli); };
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

void TableClient::OnConnected(MqttCli& cli) {
  // The table VM may be held by a slow command: the hook waits for it no longer than a call
  // may run, so that the table's subscriptions are made in any case.
  const auto wait = env_.limits.timeout.count() > 0
                        ? std::chrono::milliseconds(env_.limits.timeout)
                        : std::chrono::milliseconds(std::chrono::seconds(10));
  if (auto err = vm_->onConnect(ctx_.WithTimeout(wait), this, &cli)) {
    if (KindOfScriptError(err) != ScriptErrorKind::kNoHandler) {
      LogDetailError(driverStartCtx_, err,
                     strfmt::Sprintf("mqtt客户端: 调用onConnect脚本失败, 设备表=%s", id()));
    }
  }
}

}  // namespace internal::services
