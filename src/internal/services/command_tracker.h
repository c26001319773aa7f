#pragma once
// A table's commands: the command script's send, the register of commands waiting for the
// device's answer, the background waits with their resends, and the device's answers (the
// response topics' messages, each handled by ResponseHandle in a fresh VM).
//
// A wait is a chain of timer-service tasks, one per repetition: no thread waits for an answer
// and none waits for a busy table VM: a resend whose VM is held is made when the VM is let go,
// or skipped (logged, counted) when that does not come before the resend's deadline. Answers
// run on the table's lane of the process's response executor.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "errors/error.h"
#include "internal/model/config.h"
#include "internal/services/js_vm.h"
#include "internal/services/message_queue.h"
#include "internal/services/mqtt_cli.h"
#include "internal/services/script_table.h"
#include "internal/services/table_env.h"
#include "internal/services/table_metrics.h"
#include "json/value.h"
#include "logger/context.h"
#include "utils/fair_executor.h"

namespace internal::services {

class CommandTracker : public std::enable_shared_from_this<CommandTracker> {
 public:
  // `vm` is the table VM (commands, on-connect); `cli` gives the connection, when there is
  // one; `keep` keeps the table (what its scripts reach) alive while a wait runs.
  CommandTracker(const logger::Context& start_ctx, const logger::Context& root_ctx,
                 const model::Table& table, ScriptTable& owner, const TableMetrics& metrics,
                 std::shared_ptr<ScriptPlacement> placement, const TableEnv& env,
                 std::shared_ptr<JSvm> vm, std::function<MqttCli*()> cli);
  ~CommandTracker();
  CommandTracker(const CommandTracker&) = delete;
  CommandTracker& operator=(const CommandTracker&) = delete;

  // Starts handling answers, when the table has response topics.
  void Start(std::shared_ptr<const void> keep, bool responses);
  // Drops waiting answers, interrupts the answer scripts running and waits for them.
  void Stop();

  // Runs the command script for one device, publishes what it returns and, when the op asks
  // for it, waits for the device's answer in the background, resending on every time-out.
  // The script's result text, if it gave one.
  errors::Result<std::optional<std::string>> sendCommand(
      const logger::Context& ctx, const std::string& serial_no, const std::string& device_id,
      const std::map<std::string, json::Value>& op);
  // A message of a response topic, on a network thread: queued, never waited for.
  void Put(const std::string& topic, std::string&& payload);
  // One answer: a fresh VM named `vm_name` runs ResponseHandle once.
  errors::Error response(const std::string& vm_name, const std::string& topic,
                         const std::string& payload, MqttCli* cli);

  void RegisterResponse(const std::string& serial_no);
  bool ResponsePending(const std::string& serial_no) const;
  void RemoveResponse(const std::string& serial_no);
  // The name of the VM that handles a message of `topic`.
  std::string ResponseVmName(const std::string& topic) const;

 private:
  struct Wait;
  static void WaitNext(const std::shared_ptr<Wait>& wait);
  static void WaitCheck(const std::shared_ptr<Wait>& wait);
  static void Resend(const std::shared_ptr<Wait>& wait);
  static void ResendDone(const std::shared_ptr<Wait>& wait);
  void RunOneResponse();
  void WarnDropped();

  const logger::Context startCtx_;
  const logger::Context rootCtx_;
  const model::Table& table_;
  ScriptTable& owner_;
  const TableMetrics& metrics_;
  const std::shared_ptr<ScriptPlacement> placement_;
  const TableEnv env_;
  const std::shared_ptr<JSvm> vm_;
  const std::function<MqttCli*()> cli_;
  std::shared_ptr<const void> keep_;

  mutable std::mutex responseMu_;
  std::set<std::string> responseCache_;  // guarded by responseMu_

  MessageQueue responses_;
  std::unique_ptr<utils::FairExecutor::Lane> lane_;
  std::mutex liveMu_;
  std::set<JSvm*> live_;  // guarded by liveMu_: answer VMs running now
  bool stopped_ = false;  // guarded by liveMu_
};

}  // namespace internal::services
