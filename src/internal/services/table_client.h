#pragma once
// One model table at run time: its merged configuration, its device indexes and its table VM,
// and the three parts that do its work: the broker session (connection, events,
// subscriptions), the parse pipeline (device messages to points) and the command tracker
// (commands, their waits, the devices' answers). The table has no thread of its own: all of it
// runs on the process's fixed thread sets (TableEnv).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "errors/error.h"
#include "internal/model/config.h"
#include "internal/services/broker_session.h"
#include "internal/services/command_tracker.h"
#include "internal/services/js_vm.h"
#include "internal/services/parse_pipeline.h"
#include "internal/services/script_table.h"
#include "internal/services/table_env.h"
#include "internal/services/table_metrics.h"
#include "logger/context.h"

namespace internal::services {

class TableClient final : public ScriptTable, public std::enable_shared_from_this<TableClient> {
 public:
  // `start_ctx` carries the start request's log fields (with the table); `root_ctx` ends the
  // connection attempts and the scripts' waits.
  static errors::Result<std::shared_ptr<TableClient>> newTableClient(
      const logger::Context& start_ctx, const logger::Context& root_ctx, model::Table table,
      const TableEnv& env);
  ~TableClient();
  TableClient(const TableClient&) = delete;
  TableClient& operator=(const TableClient&) = delete;

  // Makes the broker client and starts connecting and taking messages; a set-up error (bad
  // address, TLS files) goes to `on_error`.
  void Launch(const std::function<void(const errors::Error&)>& on_error);
  // What Launch would refuse (the broker address, the TLS files), without connecting.
  errors::Error CheckBroker() { return session_->Check(); }
  // The handlers the table's script defines.
  std::vector<std::string> handlers() const { return vm_->Handlers(); }
  // Disconnects, drops what waits and ends the work under way. Idempotent.
  void stop();

  const std::string& id() const override { return tableConfig_.Id; }
  const model::Table& tableConfig() const { return tableConfig_; }
  const model::Device* GetDevice(const std::string& id) const override;
  const model::Device* GetDeviceByCustomId(const std::string& custom_id) const override;
  sdk::driver::App* app() const override { return env_.app; }
  const TableMetrics& metrics() const { return metrics_; }
  size_t queue_depth() const { return pipeline_->depth(); }
  // Why the device broker connection is not up (empty while it is).
  std::string NotConnected() const { return session_->NotConnected(); }
  const std::map<std::string, int>& data_topics() const { return session_->data_topics(); }
  const std::map<std::string, int>& response_topics() const { return session_->response_topics(); }

  errors::Result<std::optional<std::string>> sendCommand(
      const logger::Context& ctx, const std::string& serial_no, const std::string& device_id,
      const std::map<std::string, json::Value>& op) {
    return commands_->sendCommand(ctx, serial_no, device_id, op);
  }
  errors::Error response(const std::string& vm_name, const std::string& topic,
                         const std::string& payload, MqttCli* cli) {
    return commands_->response(vm_name, topic, payload, cli);
  }
  void RegisterResponse(const std::string& serial_no) { commands_->RegisterResponse(serial_no); }
  bool ResponsePending(const std::string& serial_no) const {
    return commands_->ResponsePending(serial_no);
  }
  void RemoveResponse(const std::string& serial_no) override {
    commands_->RemoveResponse(serial_no);
  }
  std::string ResponseVmName(const std::string& topic) const {
    return commands_->ResponseVmName(topic);
  }

 private:
  // The fuzz target of the device payload path reaches the pipeline without a broker.
  friend class TableClientProbe;
  TableClient(const logger::Context& start_ctx, const logger::Context& root_ctx, model::Table table,
              TableEnv env);
  struct PendingHook;
  // The on-connect hook; `done` once it ran or was given up.
  void OnConnected(MqttCli& cli, const std::function<void()>& done);
  void RunConnectHook(MqttCli& cli);

  const logger::Context driverStartCtx_;
  const logger::Context ctx_;
  const model::Table tableConfig_;
  const TableEnv env_;
  const TableMetrics metrics_;
  mutable std::shared_mutex rwLock_;
  std::map<std::string, const model::Device*> devices_;
  std::map<std::string, std::string> customI2deviceId_;
  // Where the table's script VMs live (shared by them all).
  const std::shared_ptr<ScriptPlacement> placement_;
  // The table VM: commands and the on-connect hook.
  std::shared_ptr<JSvm> vm_;
  // Declared in the order they may be destroyed in reverse: the session (and its client, which
  // the VMs publish with) outlives the others.
  std::shared_ptr<BrokerSession> session_;
  std::unique_ptr<ParsePipeline> pipeline_;
  std::shared_ptr<CommandTracker> commands_;
};

using TableClientMap = std::map<std::string, std::shared_ptr<TableClient>>;

}  // namespace internal::services
