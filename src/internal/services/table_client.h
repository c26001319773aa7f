#pragma once
// One model table at run time: its merged configuration, its device indexes and its table VM,
// and the three parts that do its work: the broker session (connection, events,
// subscriptions), the parse pipeline (device messages to points) and the command tracker
// (commands, their waits, the devices' answers). The table has no thread of its own: all of it
// runs on the process's fixed thread sets (TableEnv).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "errors/error.h"
#include "internal/model/config.h"
#include "internal/services/broker_session.h"
#include "internal/services/command_tracker.h"
#include "internal/services/js_vm.h"
#include "internal/services/parse_pipeline.h"
#include "internal/services/table_core.h"
#include "internal/services/table_fingerprint.h"
#include "logger/context.h"

namespace internal::services {

// How long a table with a kept session may take at its stop to parse what it has received.
inline constexpr std::chrono::seconds kFlushOnStop{5};

class TableClient final : public std::enable_shared_from_this<TableClient> {
 public:
  // `start_ctx` carries the start request's log fields (with the table); the table's work ends
  // with `root_ctx`, or at its stop.
  static errors::Result<std::shared_ptr<TableClient>> newTableClient(
      const logger::Context& start_ctx, const logger::Context& root_ctx, model::Table table,
      const TableEnv& env);
  ~TableClient();
  TableClient(const TableClient&) = delete;
  TableClient& operator=(const TableClient&) = delete;

  struct LaunchOptions {
    // Told once, when the first connection attempt ends (or the launch failed).
    std::function<void()> first_attempt;
    // Connected, but neither the on-connect hook nor the subscriptions until Release: the
    // table replaces one that still serves.
    bool held = false;
  };
  // Makes the broker client and starts connecting and taking messages; a set-up error (bad
  // address, TLS files) goes to `on_error`.
  void Launch(const std::function<void(const errors::Error&)>& on_error, LaunchOptions options);
  void Launch(const std::function<void(const errors::Error&)>& on_error);
  // Whether the broker keeps the table's session (its client identifier fixed).
  bool KeepsSession() const;
  // A held table takes its place: its hook runs and it subscribes.
  void Release() { session_->Release(); }
  // Devices, tags or commands changed (same broker settings and script): put in place at once;
  // the subscriptions follow by difference, the parse parallelism by the device count. The
  // connection, the VMs and their state stay.
  void Update(model::Table next, const TableFingerprint& fingerprint);
  // What the table was built or last updated from.
  const TableFingerprint& fingerprint() const { return fingerprint_; }
  void set_fingerprint(const TableFingerprint& f) { fingerprint_ = f; }
  // What Launch would refuse (the broker address, the TLS files), without connecting.
  errors::Error CheckBroker() { return session_->Check(); }
  // The handlers the table's script defines.
  const std::vector<std::string>& handlers() const { return handlers_; }
  // A start replaced the table: the commands it is sending may finish until `until` (then
  // stop() ends them).
  void FinishSends(std::chrono::steady_clock::time_point until) {
    if (commands_) commands_->WaitForSends(until);
  }
  // Whether Launch made its broker client (a table whose address or TLS files failed has none).
  bool launched() const { return session_->cli() != nullptr; }
  // Fires the table's abort, disconnects, drops what waits and ends the work under way; no
  // task of the table runs after it returns. Idempotent.
  void stop();

  const std::string& id() const { return core_->id(); }
  TableCore& core() const { return *core_; }
  const TableMetrics& metrics() const { return core_->metrics; }
  size_t queue_depth() const { return pipeline_->depth(); }
  // Why the device broker connection is not up (empty while it is).
  std::string NotConnected() const { return session_->NotConnected(); }
  std::map<std::string, int> data_topics() const { return session_->data_topics(); }
  std::map<std::string, int> response_topics() const { return session_->response_topics(); }
  // Commands to the table's devices and their answers.
  CommandTracker& commands() const { return *commands_; }

 private:
  // The fuzz target of the device payload path reaches the pipeline without a broker.
  friend class TableClientProbe;
  explicit TableClient(std::shared_ptr<TableCore> core);
  struct PendingHook;
  // The on-connect hook; `done` once it ran or was given up.
  void OnConnected(MqttCli& cli, const std::function<void()>& done);
  void RunConnectHook(MqttCli& cli);

  const std::shared_ptr<TableCore> core_;
  // The table VM: the on-connect hook and the commands; none without an OnConnectHandle (the
  // command tracker then makes its own at the first command).
  std::shared_ptr<JSvm> vm_;
  std::vector<std::string> handlers_;
  // Declared in the order they may be destroyed in reverse: the session (and its client, which
  // the VMs publish with) outlives the others.
  std::shared_ptr<BrokerSession> session_;
  std::unique_ptr<ParsePipeline> pipeline_;
  std::shared_ptr<CommandTracker> commands_;
  TableFingerprint fingerprint_;  // read and written by starts, one at a time
};

using TableClientMap = std::map<std::string, std::shared_ptr<TableClient>>;

}  // namespace internal::services
