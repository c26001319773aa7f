#pragma once
// The library side of MqttClient (mqtt_client.h). Two libraries back it: libmosquitto for TCP
// and TLS addresses (its sockets driven by the process's shared network threads, publishes
// written by the caller's thread) and Paho for WebSocket addresses, which libmosquitto cannot
// dial (the library's own threads, shared by all its connections). Only mqtt_client.cc
// and the engines include this header.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "logger/context.h"
#include "sdk/conn/mq/mqtt_client.h"

namespace sdk::conn::mq::detail {

// What an engine reports, from its own threads.
struct EngineSink {
  std::function<void(const char* topic, const void* payload, size_t len, MessageProps props)>
      message;
  std::function<void()> connected;
  std::function<void(const errors::Error&)> lost;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual errors::Error Connect(const logger::Context& ctx) = 0;
  // One connection attempt that waits on no thread: `done` gets its outcome, on a thread of the
  // engine (it must not block), or at once when the attempt cannot start.
  virtual void ConnectAsync(std::function<void(const errors::Error&)> done) = 0;
  // Waits for the outcome of PublishAsync (never on a network thread).
  virtual errors::Error Publish(const logger::Context& ctx, const std::string& topic,
                                std::string_view payload, int qos, bool retained,
                                const MqttProperties* props) = 0;
  // A publish that waits on no thread: `done` gets its outcome once, at once for QoS 0 or a
  // publish that cannot be sent, otherwise on a thread of the engine (it must not block) at the
  // broker's acknowledgement, the connection's loss or close, or the context's deadline (30 s
  // without one).
  virtual void PublishAsync(const logger::Context& ctx, const std::string& topic,
                            std::string_view payload, int qos, bool retained,
                            const MqttProperties* props, PublishDone done) = 0;
  // One request per QoS level of `filters` (the driver's sets share one level).
  virtual errors::Error Subscribe(const logger::Context& ctx,
                                  const std::map<std::string, int>& filters) = 0;
  // Subscribe without a waiting thread: `done` gets the outcome once, at once or on a thread of
  // the engine (it must not block).
  virtual void SubscribeAsync(const std::map<std::string, int>& filters, PublishDone done) = 0;
  virtual errors::Error Unsubscribe(const logger::Context& ctx, const std::string& filter) = 0;
  // All `filters` in one request, without a waiting thread: `done` as for SubscribeAsync.
  virtual void UnsubscribeAsync(const std::vector<std::string>& filters, PublishDone done) = 0;
  // Ends the connection for good; no report after it returns.
  virtual void Close(std::chrono::milliseconds quiesce) = 0;
  virtual bool IsConnected() const = 0;
};

errors::Result<std::unique_ptr<Engine>> NewPahoEngine(const std::string& uri,
                                                      const MqttOptions& options, EngineSink sink);
errors::Result<std::unique_ptr<Engine>> NewMosquittoEngine(const std::string& uri,
                                                           const MqttOptions& options,
                                                           EngineSink sink);

struct HostPort {
  std::string host;  // without IPv6 brackets
  int port = 0;
};
// The host and port of a library URI; without a port, the scheme's default.
errors::Result<HostPort> SplitAddress(const std::string& uri);

// The broker's CONNACK refusals in the words operators search for; nullptr for others.
const char* ConnackText(int rc);
// An MQTT 5 reason code in words with its number, and what the broker added: "bad user name or
// password (reason code 134)", then "; broker: <reason string>", "; server reference: <ref>".
std::string ReasonText(int code, const std::string& reason = {}, const std::string& reference = {});
// "dial tcp host:port: connect: <reason>" for a failed dial, from a second dial of the
// address (a library that does not report the system's reason); empty when it now succeeds.
std::string DialReason(const HostPort& address);

}  // namespace sdk::conn::mq::detail
