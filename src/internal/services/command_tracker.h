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
#include <condition_variable>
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
#include "internal/services/table_core.h"
#include "json/value.h"
#include "logger/context.h"
#include "utils/fair_executor.h"

namespace internal::services {

class CommandTracker : public std::enable_shared_from_this<CommandTracker> {
 public:
  // `vm` is the table VM (commands, on-connect); `cli` gives the connection, when there is
  // one, kept while it is used. A wait holds the tracker and the core, never the table client; the
  // table's abort ends it.
  // `vm`: the table VM, when the table has one; without it, and when the script defines a
  // CommandHandle (`commands`), the tracker makes its own at the first command. `responds`: the
  // script defines a ResponseHandle.
  CommandTracker(std::shared_ptr<TableCore> core, std::shared_ptr<JSvm> vm, bool commands,
                 bool responds, std::function<std::shared_ptr<MqttCli>()> cli);
  ~CommandTracker();
  CommandTracker(const CommandTracker&) = delete;
  CommandTracker& operator=(const CommandTracker&) = delete;

  // Starts handling answers.
  void Start();
  // Drops waiting answers, interrupts the answer scripts running and waits for them and for the
  // waits' tasks under way; none starts after it.
  void Stop();

  // Waits, at most until `until`, until no command is being sent: a table that a start
  // replaces finishes the commands it took before it stops.
  void WaitForSends(std::chrono::steady_clock::time_point until);

  // Runs the command script for one device, publishes what it returns and, when the op asks
  // for it, waits for the device's answer in the background, resending on every time-out.
  // The script's result text, if it gave one.
  errors::Result<std::optional<std::string>> sendCommand(
      const logger::Context& ctx, const std::string& serial_no, const std::string& device_id,
      const std::map<std::string, json::Value>& op);
  // A message of a response topic, on a network thread: queued, never waited for.
  void Put(const std::string& topic, std::string&& payload,
           sdk::conn::mq::MessageProps props = nullptr);
  // One answer: a fresh VM named `vm_name` runs ResponseHandle once.
  errors::Error response(const std::string& vm_name, const std::string& topic,
                         const std::string& payload, MqttCli* cli,
                         const sdk::conn::mq::MqttProperties* props = nullptr);

  // The name of the VM that handles a message of `topic`.
  std::string ResponseVmName(const std::string& topic) const;

 private:
  struct Wait;
  static void WaitNext(const std::shared_ptr<Wait>& wait);
  // The command as the script made it, with its options; on MQTT 5 one that waits for an answer
  // carries the op's response topic and its serial number as correlation data.
  static errors::Error PublishCommand(MqttCli& client, const logger::Context& ctx,
                                      const JSvm::Command& sent, const std::string& serial_no,
                                      const std::map<std::string, json::Value>& op);
  static void WaitCheck(const std::shared_ptr<Wait>& wait);
  static void Resend(const std::shared_ptr<Wait>& wait);
  static void SkipResend(const std::shared_ptr<Wait>& wait, std::int64_t rep);
  static void ResendDone(const std::shared_ptr<Wait>& wait);
  // Runs a task of `wait` from the timers, unless the tracker has stopped.
  static void RunTask(const std::shared_ptr<Wait>& wait, const std::function<void()>& task);
  void RunOneResponse();
  void WarnDropped();

  // The VM that runs CommandHandle: the table VM, or made at the first command. Null without
  // a CommandHandle.
  errors::Result<std::shared_ptr<JSvm>> CommandVm();
  std::shared_ptr<JSvm> vm() const;

  const std::shared_ptr<TableCore> core_;
  const bool commands_;
  const bool responds_;  // the script has a ResponseHandle
  mutable std::mutex vmMu_;
  std::shared_ptr<JSvm> vm_;  // guarded by vmMu_
  const std::function<std::shared_ptr<MqttCli>()> cli_;

  MessageQueue responses_;
  std::unique_ptr<utils::FairExecutor::Lane> lane_;
  std::mutex liveMu_;
  std::condition_variable tasksDone_;
  std::set<JSvm*> live_;  // guarded by liveMu_: answer VMs running now
  int tasks_ = 0;         // guarded by liveMu_: the waits' tasks under way
  int sends_ = 0;         // guarded by liveMu_: sendCommand calls under way
  bool stopped_ = false;  // guarded by liveMu_
};

}  // namespace internal::services
