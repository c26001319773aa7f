#pragma once
// A table's parse pipeline: the queue of device messages, and the work that turns each into
// points: the parse script in one of the table's parse VMs, records matched to devices, values
// coerced, points written to the bus. A message is parsed whole by one thread.
//
// While the table keeps up (nothing waits or runs on its lane) and its script is quick, the
// network thread that read the messages parses them itself, right after the read, in a short
// turn: no hand-over, no thread woken per message. Otherwise, and for what a turn leaves, the
// work runs on the table's lane of the process's parse executor, as many messages at once as
// the table has VMs (devices / `vm` + 1, bounded by the executor's threads), their points
// written in the order the messages came. A table whose calls take long, or that was
// quarantined, or whose calls have no time limit, never holds a network thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/model/config.h"
#include "internal/services/js_vm.h"
#include "internal/services/message_queue.h"
#include "internal/services/table_core.h"
#include "logger/context.h"
#include "logger/logger.h"
#include "sdk/driver/entity/point.h"
#include "utils/every.h"
#include "utils/fair_executor.h"

namespace internal::services {

class MqttCli;

class ParsePipeline {
 public:
  explicit ParsePipeline(std::shared_ptr<TableCore> core);
  ~ParsePipeline();
  ParsePipeline(const ParsePipeline&) = delete;
  ParsePipeline& operator=(const ParsePipeline&) = delete;

  // A VM of the table's script made for another role that the table does not need: the first
  // parse VM. Before Start.
  void Adopt(std::unique_ptr<JSvm> vm);
  // Starts taking messages; `cli` is what the scripts publish with.
  void Start(MqttCli* cli);
  // The table's devices changed: the queue and the parallelism follow the device count.
  void Resize();
  // Before a message of the table's connection is copied, on a network thread: one larger than
  // the table's share of the queue memory could only push every other message out, so it is
  // dropped as it arrives (counted, logged at most once per 10 s).
  bool Admit(size_t payload_bytes);
  // A message from the broker, on a network thread: queued, never waited for.
  void Put(const std::string& topic, std::string&& payload,
           sdk::conn::mq::MessageProps props = nullptr);
  // Waits until every message received so far is parsed and its points written, or `until`:
  // whether it got there. For a stop that must not lose what the broker considers delivered.
  bool Flush(std::chrono::steady_clock::time_point until);
  // Drops what waits, interrupts the scripts running and waits for the work under way.
  void Stop();

  size_t depth() const { return queue_.size(); }
  // The work for one message, without the queue (also the device payload fuzz target's).
  void Handle(JSvm& vm, BrokerMessage& msg);

 private:
  // One message off the queue, in a VM of the table's.
  void RunOne();
  // The network thread's turn: messages off the queue while they are quick.
  void Drain();
  bool InlineOk() const;
  // A call's cost, from its start to its end (the end also tells whether the bus was slow).
  void Observe(std::chrono::steady_clock::time_point start,
               std::chrono::steady_clock::time_point end);
  // An idle VM of the table's, or (with `may_make`) a new one.
  std::unique_ptr<JSvm> TakeVm(bool may_make = true);
  // On a network thread the parse is only tried: false when it could not run there (the VM or
  // its engine instance busy, or the script reached a wait), and the message is to go back.
  bool Handle(JSvm& vm, BrokerMessage& msg, bool on_network_thread);
  void GiveBack(std::unique_ptr<JSvm> vm);
  // A message found no VM: counted, and logged at most once per 10 s.
  void NoVm();
  // A network-thread turn is posted or runs: Stop waits for it. False once stopped.
  bool BeginDrain();
  void EndDrain();
  // A message done with: its points (maybe none) are written once every message taken before it
  // is done with too.
  void Finish(const BrokerMessage& msg, std::vector<sdk::driver::entity::Point> points);
  void Finish(std::uint64_t place, std::chrono::steady_clock::time_point received,
              std::vector<sdk::driver::entity::Point> points);
  // Hands each point to the bus; the outcome is counted and logged when the bus answers.
  void writePoints(std::vector<sdk::driver::entity::Point>& points,
                   std::chrono::steady_clock::time_point received);
  void WarnDropped(bool by_memory);

  const std::shared_ptr<TableCore> core_;
  const logger::Context parseCtx_;
  const logger::Context receiveCtx_;
  const logger::Logger log_;
  std::atomic<size_t> workers_;
  MessageQueue queue_;
  std::atomic<std::int64_t> costNs_{0};     // a message's recent cost, smoothed
  std::atomic<bool> observed_{false};       // a call's cost was measured
  std::atomic<int> slowCalls_{0};           // calls that took kSlowCall or more
  std::atomic<bool> waits_{false};          // a call reached a native that waits
  std::atomic<std::uint64_t> oversize_{0};  // messages dropped by Admit
  utils::Every oversizeDue_{std::chrono::seconds(10)};
  std::atomic<std::uint64_t> noVm_{0};  // messages that found no VM
  utils::Every noVmDue_{std::chrono::seconds(10)};
  utils::Every vmErrorDue_{std::chrono::seconds(10)};
  bool drainPosted_ = false;  // the network thread's only

  std::mutex vmsMu_;
  std::vector<std::unique_ptr<JSvm>> idle_;  // guarded by vmsMu_
  std::vector<JSvm*> all_;                   // guarded by vmsMu_: idle and in use
  bool stopped_ = false;                     // guarded by vmsMu_
  int draining_ = 0;                         // guarded by vmsMu_: network-thread turns
  std::condition_variable drainedCv_;
  struct Finished {
    std::vector<sdk::driver::entity::Point> points;
    std::chrono::steady_clock::time_point received;
  };
  std::mutex orderMu_;
  std::map<std::uint64_t, Finished> finished_;  // guarded by orderMu_: by the message's place
  std::uint64_t nextWrite_ = 1;                 // guarded by orderMu_
  bool writing_ = false;                        // guarded by orderMu_: someone writes in order
  std::condition_variable writtenCv_;           // a writer has finished (Flush)

  MqttCli* cli_ = nullptr;  // set by Start
  std::unique_ptr<utils::FairExecutor::Lane> lane_;
};

}  // namespace internal::services
