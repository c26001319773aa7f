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

  // The subscription sets, topic to QoS; known from construction.
  const std::map<std::string, int>& data_topics() const { return dataTopics_; }
  const std::map<std::string, int>& response_topics() const { return responseTopics_; }

  // Makes the client (a bad address or TLS file is the error), which takes no message yet.
  errors::Error Make(Handlers handlers);
  // Starts connecting, retrying every 3 s until the first connection or the table's abort; the
  // library reconnects after a loss. After Make, once the handlers' consumers are ready.
  void Connect();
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
  void ComputeTopics();
  errors::Result<sdk::conn::mq::MqttOptions> Options();
  void Attempt();
  void RunEvent();
  void OnConnected();
  // The data topics (`data`) or the response topics, on the connection; the data topics' answer
  // asks for the response topics.
  void SubscribeTopics(bool data);

  const std::shared_ptr<TableCore> core_;
  std::map<std::string, int> dataTopics_;
  std::map<std::string, int> responseTopics_;
  Handlers handlers_;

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
