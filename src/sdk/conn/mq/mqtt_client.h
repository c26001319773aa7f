#pragma once
// One MQTT client connection (3.1.1 or 5), used by the platform bus and by the driver's
// device-broker clients alike. The caller chooses the options; the client only hands work on:
//
// - messages go to the handler of every subscription whose filter matches, on a network thread
//   that many connections of the process share: a handler must not block;
// - connection events (connected, lost) are reported to the given callbacks, never fatal here.
//
// Connect, Publish and Subscribe wait for the broker's answer on the calling thread, bounded by
// the context's deadline when it has one. Never call them from a handler, an event callback
// or a network thread; PublishAsync and ConnectAsync wait on no thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "logger/context.h"
#include "sdk/conn/mq/mqtt_properties.h"

namespace sdk::conn::mq {

struct MqttTls {
  bool verify = true;     // check the broker's certificate and name
  std::string ca_file;    // PEM roots replacing the system store; empty: system store
  std::string cert_file;  // PEM client certificate chain; empty: none
  std::string key_file;   // PEM client key
};

struct MqttOptions {
  std::string server;  // as given by the configuration: scheme://host:port, host:port or :port
  std::string username;
  std::string password;
  // Off: the broker keeps the session (subscriptions, QoS 1 and 2 messages) while the client is
  // away; needs a client identifier. On MQTT 5 the session then lasts `session_expiry`.
  bool clean_session = true;
  std::string client_id;  // empty: the broker assigns one
  std::chrono::seconds session_expiry{0};
  bool auto_reconnect = true;
  std::chrono::seconds keep_alive{60};
  std::chrono::seconds connect_timeout{20};
  int protocol_version = 4;  // 4: MQTT 3.1.1, 3: MQTT 3.1, 5: MQTT 5
  // Settings for TLS schemes; without them a TLS scheme uses the system store and verifies.
  std::optional<MqttTls> tls;
  // QoS 0 sends queued inside the library before its send thread writes them.
  int max_buffered = 65536;
};

// The library's URI for a configured broker address, or an error naming an unsupported scheme.
// tcp/mqtt → tcp, ssl/tls/mqtts/mqtt+ssl/tcps → ssl, ws → ws, wss → wss; "host:port" is tcp,
// ":port" is tcp on 127.0.0.1.
errors::Result<std::string> MqttURI(std::string_view server);
// The address as it may be shown (logs, readiness, replies): its user-info part, when it has
// one ("tcp://user:secret@host:1883"), replaced by "***".
std::string MaskAddress(std::string_view address);
// Whether the scheme of a library URI runs over TLS.
bool MqttURIIsTls(std::string_view uri);

// Whether an MQTT topic filter (with + and #) matches a topic. A shared subscription's filter
// ("$share/<group>/<filter>") matches what its filter matches.
bool TopicMatches(std::string_view filter, std::string_view topic);

// `props`: the message's MQTT 5 properties, null when it has none (always on MQTT 3.1.1).
using MessageHandler =
    std::function<void(const std::string& topic, std::string&& payload, const MessageProps& props)>;
// The outcome of a publish that completes later.
using PublishDone = std::function<void(const errors::Error&)>;

class MqttClient {
 public:
  struct Events {
    std::function<void()> connected;                       // after every (re)connection
    std::function<void(const errors::Error& cause)> lost;  // after every loss
    // Asked for every message before it is copied or routed, on the network thread: false
    // drops it. None: every message is taken.
    std::function<bool(size_t payload_bytes)> admit;
  };

  // Fails on a bad address only; nothing is dialled yet.
  static errors::Result<std::unique_ptr<MqttClient>> New(const MqttOptions& options, Events events);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // One connection attempt; the broker's or the network's error comes back as it is.
  errors::Error Connect(const logger::Context& ctx);
  // The same attempt without a waiting thread: `done` gets its outcome on a network thread
  // (it must not block), after the connected event when it succeeded.
  void ConnectAsync(std::function<void(const errors::Error&)> done);
  errors::Error Publish(const logger::Context& ctx, const std::string& topic,
                        std::string_view payload, int qos = 0, bool retained = false,
                        const MqttProperties* props = nullptr);
  // The same publish without a waiting thread: `done` gets its outcome once, at once for QoS 0
  // or a publish that cannot be sent, otherwise on a network thread (it must not block) when
  // the broker acknowledges it, the connection is lost or closed, or the context's deadline
  // (30 s without one) passes.
  void PublishAsync(const logger::Context& ctx, const std::string& topic, std::string_view payload,
                    int qos, bool retained, PublishDone done);
  // The same with MQTT 5 properties (`props` may be null); a 3.1.1 connection refuses
  // properties.
  void PublishAsync(const logger::Context& ctx, const std::string& topic, std::string_view payload,
                    int qos, bool retained, const MqttProperties* props, PublishDone done);
  // All filters in one request, routed to `handler`. A refusal of any filter refuses all. A
  // filter subscribed again is routed to its new handler only, as the broker replaces it.
  errors::Error Subscribe(const logger::Context& ctx, const std::map<std::string, int>& filters,
                          MessageHandler handler);
  // The same request without a waiting thread: `done` gets its outcome once, at once or on a
  // network thread (it must not block).
  void SubscribeAsync(const std::map<std::string, int>& filters, MessageHandler handler,
                      PublishDone done);
  // Routes the messages of `filters` to `handler` without a request: for a kept session, whose
  // broker delivers what it kept as soon as the connection is up, before the subscriptions
  // are made again (a later Subscribe of the same filters takes their messages over).
  void Route(const std::map<std::string, int>& filters, MessageHandler handler);
  errors::Error Unsubscribe(const logger::Context& ctx, const std::string& filter);
  // All `filters` in one request without a waiting thread; their messages stop reaching the
  // handlers at once. `done` as for SubscribeAsync.
  void UnsubscribeAsync(const std::vector<std::string>& filters, PublishDone done);
  // Ends the connection for good, allowing `quiesce` for work in flight. Idempotent.
  void Disconnect(std::chrono::milliseconds quiesce = std::chrono::milliseconds(250));
  bool IsConnected() const;
  std::string uri() const;
  // The protocol version the client speaks (4 or 5; 3 for MQTT 3.1).
  int protocol_version() const;

 private:
  struct Impl;
  explicit MqttClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sdk::conn::mq
