#pragma once
// A table's session with its device broker: the connection (address, login, TLS), its
// attempts and reconnections, its events in order, and the subscriptions made at every
// connection. No thread of its own: the connection lives on the process's network threads,
// attempts are retried by the timer service, and connection events (the script's on-connect
// hook, the subscriptions, which wait for the broker) run on the table's lane of the shared
// event executor, one at a time.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "errors/error.h"
#include "internal/model/config.h"
#include "internal/services/mqtt_cli.h"
#include "internal/services/table_core.h"
#include "logger/context.h"
#include "sdk/conn/mq/mqtt_client.h"
#include "utils/fair_executor.h"

namespace internal::services {

// A TLS file of a table: a regular file of at most 4 MiB, so that a pipe or a device named
// there fails the table's start rather than hold it (and the start request) for ever.
errors::Result<std::string> ReadTlsFile(const std::string& path);

class BrokerSession : public std::enable_shared_from_this<BrokerSession> {
 public:
  struct Handlers {
    // At every connection, on the event lane; calls `done` (at once, or later from any thread)
    // when the subscriptions may be made.
    std::function<void(MqttCli& cli, const std::function<void()>& done)> connected;
    // Messages of the data and the response topics, on a network thread: must not block.
    sdk::conn::mq::MessageHandler data;
    sdk::conn::mq::MessageHandler response;
    // Asked first, before the message is copied: false drops it (it cannot be queued).
    std::function<bool(size_t payload_bytes)> admit;
  };

  // The table's abort ends the retries.
  explicit BrokerSession(std::shared_ptr<TableCore> core);
  ~BrokerSession();
  BrokerSession(const BrokerSession&) = delete;
  BrokerSession& operator=(const BrokerSession&) = delete;

  // The subscription sets, topic to QoS, of the table's devices and commands now.
  std::map<std::string, int> data_topics() const;
  std::map<std::string, int> response_topics() const;

  // Makes the client (a bad address or TLS file is the error), which takes no message yet.
  errors::Error Make(Handlers handlers);
  // Starts connecting, retrying every 3 s until the first connection or the table's abort; the
  // library reconnects after a loss. After Make, once the handlers' consumers are ready.
  // `first` is told once, when the first attempt ends (connected or not). A `held` session
  // connects but neither runs its connection handler nor subscribes until Release: a table
  // that replaces another is connected before the swap, and takes messages only after it.
  void Connect(std::function<void()> first = nullptr, bool held = false);
  void Release();
  // The table's devices or commands changed (TableCore::Update): the subscriptions follow, by
  // difference, on the event lane: the new topics subscribed before the removed ones are
  // dropped. No reconnection; the connection handler does not run again.
  void Resubscribe();
  // What Make would refuse, without making a client: the address and the TLS files.
  errors::Error Check();
  // Disconnects; no handler runs after it returns. Idempotent.
  void Stop();

  // The client once Make made it; null before, or when it failed.
  MqttCli* cli() const;
  // Why the connection is not up (empty while it is).
  std::string NotConnected() const;
  // Runs `event` on the table's event lane, after the events before it; dropped after Stop.
  void Post(std::function<void()> event);

 private:
  struct Topics {
    std::map<std::string, int> data;
    std::map<std::string, int> responses;
  };
  Topics ComputeTopics() const;
  errors::Result<sdk::conn::mq::MqttOptions> Options();
  void Attempt();
  void RunEvent();
  void OnConnected();
  // The data topics (`data`) or the response topics, on the connection; the data topics' answer
  // asks for the response topics.
  void SubscribeTopics(bool data);
  // From `before` to `after` on the connection: the added subscribed, then the removed dropped
  // (those of the `other` set kept).
  void ChangeTopics(bool data, const std::map<std::string, int>& before,
                    const std::map<std::string, int>& after,
                    const std::map<std::string, int>& other);

  const std::shared_ptr<TableCore> core_;
  mutable std::mutex topicsMu_;
  Topics topics_;  // guarded by topicsMu_
  Handlers handlers_;
  // The event lane's only.
  bool held_ = false;
  bool connectedWhileHeld_ = false;
  std::function<void()> first_;  // guarded by mu_: told by the first attempt's outcome

  mutable std::mutex mu_;
  std::unique_ptr<MqttCli> cli_;  // guarded by mu_ for its setting; lives until destruction
  std::string notConnected_ = "connecting";  // guarded by mu_
  bool stopped_ = false;                     // guarded by mu_
  std::atomic<bool> connected_{false};
  std::atomic<bool> everConnected_{false};

  std::mutex eventsMu_;
  std::deque<std::function<void()>> events_;  // guarded by eventsMu_
  std::unique_ptr<utils::FairExecutor::Lane> lane_;
};

}  // namespace internal::services
