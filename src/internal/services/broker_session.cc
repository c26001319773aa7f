/*
 * Keeps one table's MQTT connection up and its topics subscribed. Make turns the table's settings
 * into client options and builds the client, Connect starts the first attempt, and a failed
 * attempt is tried again through the timer service. Connection work goes through Post into a queue
 * that RunEvent empties in order on the lane: first the connection handler, then the data topics,
 * then the response topics. mu_ guards the client pointer, the stop flag and the reason text,
 * topicsMu_ the topic sets, eventsMu_ the queue; callbacks run with none of them held.
 */
#include "internal/services/broker_session.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "internal/model/merge.h"
#include "internal/services/mqtt_err.h"
#include "logger/logger.h"
#include "strfmt/printf.h"
#include "utils/regular_file.h"
#include "utils/timer_service.h"

namespace internal::services {
namespace {

using sdk::conn::mq::MqttClient;
using sdk::conn::mq::MqttOptions;
using sdk::conn::mq::MqttTls;

// Between two attempts of a connection that has never been up.
constexpr auto kRetryEvery = std::chrono::seconds(3);

// "map[a:1 b:0]": topics in ascending order.
std::string PrintTopics(const std::map<std::string, int>& topics) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [topic, qos] : topics) {
    if (!first) out += ' ';
    first = false;
    out += topic + ":" + std::to_string(qos);
  }
  return out + "]";
}

// A certificate, key or CA bundle larger than this is not one (a system's whole CA bundle is
// a few hundred KiB).
constexpr size_t kMaxTlsFileBytes = 4u << 20;

std::string OpenSslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  // The queue is per thread, so whatever stays in it would be reported as the cause of a later,
  // unrelated failure.
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Loads the client certificate chain and key as a pair. `leaf_error` tells a certificate that
// cannot be parsed apart from a pair that cannot be loaded.
errors::Error CheckClientPair(const std::string& cert_file, const std::string& key_file,
                              bool* leaf_error) {
  *leaf_error = false;
  auto cert_pem = ReadTlsFile(cert_file);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = ReadTlsFile(key_file);
  if (!key_pem.ok()) return key_pem.error();
  // Tells a file with no certificate at all apart from one whose certificate is damaged, which the
  // parser below reports.
  if (cert_pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return errors::New("tls: failed to find any PEM data in certificate input");
  }
  if (key_pem->find("PRIVATE KEY-----") == std::string::npos) {
    return errors::New("tls: failed to find any PEM data in key input");
  }
  // The BIO reads the string in place, so cert_pem must outlive it. The size fits an int because
  // ReadTlsFile caps it at 4 MiB.
  BIO* cb = BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size()));
  // Reads the first certificate of the file only, so the client's own must stand before any
  // intermediate ones.
  X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  if (leaf == nullptr) {
    *leaf_error = true;
    return errors::Errorf("x509: %s", OpenSslError("malformed certificate"));
  }
  BIO* kb = BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  errors::Error err;
  if (key == nullptr) {
    err = errors::Errorf("tls: failed to parse private key: %s", OpenSslError("bad key"));
  } else if (X509_check_private_key(leaf, key) != 1) {
    // The failed check left an entry in OpenSSL's queue; the fixed text below replaces it.
    ERR_clear_error();
    err = errors::New("tls: private key does not match public key");
  }
  // Reached on success and failure alike; both free functions accept null, so a key that failed to
  // parse needs no branch.
  EVP_PKEY_free(key);
  X509_free(leaf);
  return err;
}

}  // namespace

errors::Result<std::string> ReadTlsFile(const std::string& path) {
  return utils::ReadRegularFile(path, kMaxTlsFileBytes);
}

BrokerSession::BrokerSession(std::shared_ptr<TableCore> core)
    : core_(std::move(core)), topics_(ComputeTopics()) {}

BrokerSession::~BrokerSession() {
  Stop();
}

BrokerSession::Topics BrokerSession::ComputeTopics() const {
  const auto& s = core_->settings;
  const auto table = core_->table();
  // The fraction is cut off and the low eight bits are kept: 1.0 gives 1.
  const int qos =
      static_cast<int>(static_cast<std::uint8_t>(static_cast<std::int64_t>(s.Qos.value_or(0))));
  auto log = logger::WithContext(core_->start_ctx);
  Topics topics;
  for (const auto& d : table->Devices) {
    auto topic = model::TrimSpace(d.Config.Settings.Topic);
    if (topic.empty()) {
      log.Infof("设备%s没有配置topic", d.Id);
      continue;
    }
    // The map keeps one entry per topic, so devices sharing a topic lead to one subscription.
    topics.data[std::string(topic)] = qos;
  }
  // The table's own topic joins those of the devices unless UseNodeTopic limits the set to the
  // devices.
  if (!s.UseNodeTopic.value_or(false) && !model::isEmptyString(s.Topic)) topics.data[s.Topic] = qos;
  auto add_responses = [&](const std::vector<model::TableCommand>& commands) {
    for (const auto& c : commands) {
      if (c.Ops.empty()) {
        log.Errorf("Ops为0");
        continue;
      }
      if (model::isEmptyString(c.Ops[0].ResponseTopic)) {
        log.Infof("指令(%s)没有配置响应topic", c.Name);
        continue;
      }
      // Only the first operation of a command supplies a response topic.
      topics.responses[c.Ops[0].ResponseTopic] = qos;
    }
  };
  add_responses(table->Device.Commands);
  // Devices may hold copies of the table's commands after mergeConfig; equal topics fall on the
  // same key.
  for (const auto& d : table->Devices) add_responses(d.Config.Commands);
  return topics;
}

std::map<std::string, int> BrokerSession::data_topics() const {
  std::lock_guard lock(topicsMu_);
  // A copy, so that the caller can walk it without the lock while Resubscribe swaps the sets.
  return topics_.data;
}

std::map<std::string, int> BrokerSession::response_topics() const {
  std::lock_guard lock(topicsMu_);
  return topics_.responses;
}

// Builds the client options from the table's settings and stops at the first invalid one. Check
// and Make both go through it, so they refuse the same settings with the same error.
errors::Result<MqttOptions> BrokerSession::Options() {
  const auto& s = core_->settings;
  MqttOptions o;
  o.server = s.Server;
  o.username = s.Username;
  o.password = s.Password;
  o.clean_session = true;
  o.auto_reconnect = true;
  o.keep_alive = std::chrono::seconds(60);
  o.connect_timeout = std::chrono::seconds(20);
  // An absent value passes. The range keeps the integer casts below defined, and its upper end is
  // the largest 32-bit number, the width of MQTT 5's session expiry. 3600 passes; 1.5, -1 and NaN
  // do not.
  auto whole = [](const std::optional<double>& v) {
    return !v || (std::isfinite(*v) && std::floor(*v) == *v && *v >= 0 && *v <= 4294967295.0);
  };
  // When unset, the option keeps the client's default version.
  if (s.ProtocolVersion) {
    if (!whole(s.ProtocolVersion) || (*s.ProtocolVersion != 4 && *s.ProtocolVersion != 5)) {
      return errors::Errorf("设备表%s的protocolversion=%v无效, 应为4(MQTT 3.1.1)或5(MQTT 5)",
                            core_->id(), *s.ProtocolVersion);
    }
    o.protocol_version = static_cast<int>(*s.ProtocolVersion);
  }
  if (s.PersistentSession.value_or(false)) {
    // The broker finds a stored session by its client identifier, so a changing one would never
    // meet its old session again.
    if (model::isEmptyString(s.ClientID)) {
      return errors::Errorf(
          "设备表%s设置了persistentsession, 但未设置clientId: 保持会话需要固定的客户端标识",
          core_->id());
    }
    o.clean_session = false;
    o.client_id = s.ClientID;
    if (!whole(s.SessionExpiry)) {
      return errors::Errorf("设备表%s的sessionexpiry=%v无效, 应为不小于0的整秒数", core_->id(),
                            *s.SessionExpiry);
    }
    o.session_expiry =
        std::chrono::seconds(static_cast<std::int64_t>(s.SessionExpiry.value_or(3600)));
  }
  // Only the exact text "true" turns TLS on; otherwise o.tls stays unset and the certificate
  // settings are not looked at.
  if (s.Ssl != "true") return o;
  MqttTls tls;
  tls.verify = s.SslSecure.value_or(true);
  if (s.CertType.value_or("") == "Self signed") {
    const std::string ca = s.CaFile.value_or("");
    // The content is read just to fail early with a clear error; the client is given the path.
    auto pem = ReadTlsFile(ca);
    if (!pem.ok()) {
      LogDetailError(core_->start_ctx, pem.error(), "创建mqtt客户端: 服务器证书certPool错误");
      return pem.error();
    }
    tls.ca_file = ca;
    const std::string cert = s.ClientCertFile.value_or("");
    const std::string key = s.ClientKeyFile.value_or("");
    // A client certificate is used only when both paths are given; with the CA alone, just the
    // broker is authenticated.
    if (!cert.empty() && !key.empty()) {
      bool leaf_error = false;
      if (auto err = CheckClientPair(cert, key, &leaf_error)) {
        LogDetailError(core_->start_ctx, err,
                       leaf_error ? "创建mqtt客户端: 服务器证书Certificate错误"
                                  : "创建mqtt客户端: 服务器证书clientKeyFile错误");
        return err;
      }
      tls.cert_file = cert;
      tls.key_file = key;
    }
  }
  o.tls = tls;
  return o;
}

errors::Error BrokerSession::Check() {
  auto options = Options();
  if (!options.ok()) return options.error();
  // Options copies the address without looking at it, so it is parsed here.
  if (auto uri = sdk::conn::mq::MqttURI(options->server); !uri.ok()) return uri.error();
  return errors::Error();
}

errors::Error BrokerSession::Make(Handlers handlers) {
  // Stored before the client exists, because the events and the subscriptions take their handlers
  // from this member.
  handlers_ = std::move(handlers);
  auto options = Options();
  if (!options.ok()) return options.error();
  MqttClient::Events events;
  events.admit = handlers_.admit;
  events.connected = [this] {
    connected_ = true;
    core_->metrics.broker_connected->Set(1);
    // exchange returns the earlier value: the first connection gets false and is not counted, each
    // later one gets true and counts as a reconnection.
    if (everConnected_.exchange(true)) core_->metrics.broker_reconnects->Inc();
    Post([this] {
      // Tested when the event runs, not when the connection comes up, so that held_ is read in
      // order with Release.
      if (held_) {
        connectedWhileHeld_ = true;
        return;
      }
      OnConnected();
    });
  };
  // Starts no retry itself: auto_reconnect leaves that to the library, and the next `connected`
  // event subscribes again.
  events.lost = [this](const errors::Error& cause) {
    connected_ = false;
    core_->metrics.broker_connected->Set(0);
    {
      std::lock_guard lock(mu_);
      notConnected_ = cause ? cause.Text() : "connection lost";
    }
    if (cause) LogDetailError(core_->start_ctx, cause, "mqtt客户端: MQTT连接断开");
    logger::WithContext(core_->start_ctx)
        .Infof("mqtt客户端: 设备表%s mqtt客户端准备重连...", core_->id());
  };
  auto made = MqttClient::New(*options, std::move(events));
  if (!made.ok()) {
    LogDetailError(core_->start_ctx, made.error(), "创建mqtt客户端: 连接mqtt服务器错误,准备重试");
    return made.error();
  }
  {
    std::lock_guard lock(mu_);
    // Stop may have run while the client was being built. The new client is then dropped with
    // `made`, cli() stays null, and no error is reported.
    if (stopped_) return errors::Error();
    cli_ = std::make_unique<MqttCli>(std::move(made).value());
    // A broker may send the messages it kept for a persistent session as soon as the connection is
    // up, before any subscribe is answered. The routes must therefore exist before Connect.
    if (!options->clean_session) {
      const Topics topics = ComputeTopics();
      if (handlers_.data) cli_->client().Route(topics.data, handlers_.data);
      if (handlers_.response) cli_->client().Route(topics.responses, handlers_.response);
    }
  }
  if (core_->env.events != nullptr) {
    // Needs a session owned by a shared_ptr; otherwise the weak pointer is empty and no event
    // would run.
    std::weak_ptr<BrokerSession> weak = weak_from_this();
    lane_ = core_->env.events->NewLane(1, [weak] {
      // `self` keeps the session alive for the whole event, which is why queued events may capture
      // a raw `this`.
      if (auto self = weak.lock()) self->RunEvent();
    });
  }
  return errors::Error();
}

void BrokerSession::Connect(std::function<void()> first, bool held) {
  {
    std::lock_guard lock(mu_);
    first_ = std::move(first);
  }
  // Set before the attempt starts, so that the first connection event already sees it.
  held_ = held;
  Attempt();
}

void BrokerSession::Release() {
  Post([this] {
    // Cleared on the lane, which settles the race with a connection event. If that event ran
    // earlier, it left connectedWhileHeld_ for the line below; if it runs later, it finds held_
    // false and calls OnConnected itself.
    held_ = false;
    // The series is the table id's: the table this one replaced set it at its stop.
    core_->metrics.broker_connected->Set(connected_ ? 1 : 0);
    // If the connection was lost meanwhile, nothing is done here: the next connection subscribes
    // by its own event.
    if (std::exchange(connectedWhileHeld_, false) && connected_) OnConnected();
  });
}

void BrokerSession::Resubscribe() {
  Post([this] {
    Topics next = ComputeTopics();
    Topics before;
    {
      std::lock_guard lock(topicsMu_);
      before = std::exchange(topics_, next);
    }
    // Not connected, or not subscribed yet: the next subscription takes the new sets whole.
    if (!connected_ || held_ || connectedWhileHeld_) return;
    // Each call gets the other kind's new set. A topic moving from data to responses is thus not
    // unsubscribed by the first call, and the second subscribes it with the response handler.
    ChangeTopics(true, before.data, next.data, next.responses);
    ChangeTopics(false, before.responses, next.responses, next.data);
  });
}

void BrokerSession::ChangeTopics(bool data, const std::map<std::string, int>& before,
                                 const std::map<std::string, int>& after,
                                 const std::map<std::string, int>& other) {
  MqttCli* client = cli();
  const auto& handler = data ? handlers_.data : handlers_.response;
  if (client == nullptr || !handler) return;
  std::map<std::string, int> added;
  for (const auto& [topic, qos] : after) {
    // A changed QoS counts as added: with a:0 before and a:1 after, `a` is subscribed again, which
    // replaces the broker's subscription, and it is not in `removed`.
    if (auto it = before.find(topic); it == before.end() || it->second != qos) added[topic] = qos;
  }
  std::vector<std::string> removed;
  // A filter the other set still has stays subscribed (the broker has one subscription of it).
  for (const auto& [topic, qos] : before) {
    if (after.count(topic) == 0 && other.count(topic) == 0) removed.push_back(topic);
  }
  if (added.empty() && removed.empty()) return;
  std::weak_ptr<BrokerSession> weak = weak_from_this();
  const char* what = data ? "上报topic" : "指令响应topic";
  // On a network thread, once the added topics are granted: the removed go.
  auto drop = [weak, removed, what](const errors::Error& err) {
    auto self = weak.lock();
    if (!self) return;
    const std::string& table = self->core_->id();
    // A failed subscribe is logged and the removed topics are still dropped.
    if (err) {
      LogDetailError(self->core_->start_ctx, err,
                     strfmt::Sprintf("更新mqtt订阅: 订阅新增%s失败, 设备表=%s", what, table));
    }
    MqttCli* c = self->cli();
    if (c == nullptr || removed.empty() || self->core_->aborted()) return;
    c->client().UnsubscribeAsync(removed, [weak, removed, what](const errors::Error& e) {
      auto s = weak.lock();
      if (!s) return;
      if (e) {
        LogDetailError(
            s->core_->start_ctx, e,
            strfmt::Sprintf("更新mqtt订阅: 取消订阅%s失败, 设备表=%s", what, s->core_->id()));
        return;
      }
      std::map<std::string, int> gone;
      // PrintTopics takes a map; the 0 is a filler and not the QoS the topic had.
      for (const auto& t : removed) gone[t] = 0;
      logger::WithContext(s->core_->start_ctx)
          .Infof("更新mqtt订阅: 取消订阅%s, 设备表=%s, topic=%v", what, s->core_->id(),
                 PrintTopics(gone));
    });
  };
  // Nothing to wait for, so the removal starts at once on this thread.
  if (added.empty()) return drop(errors::Error());
  logger::WithContext(core_->start_ctx)
      .Infof("更新mqtt订阅: 订阅新增%s, 设备表=%s, topic=%v", what, core_->id(),
             PrintTopics(added));
  client->MultiTopicSubscribeAsync(added, handler, std::move(drop));
}

void BrokerSession::Attempt() {
  // Called by Connect for the first try and by the lane for the later ones; without a client from
  // Make it does nothing.
  MqttCli* client = cli();
  if (client == nullptr) return;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  std::weak_ptr<BrokerSession> weak = weak_from_this();
  client->client().ConnectAsync([weak](const errors::Error& err) {
    auto self = weak.lock();
    if (!self) return;
    std::function<void()> first;
    {
      std::lock_guard lock(self->mu_);
      // Emptied under the lock, so that either this answer or Stop tells `first`, never both, and
      // retries find it null.
      first = std::exchange(self->first_, nullptr);
    }
    // Called without mu_, which is not recursive: the callback may use methods of this session
    // that lock it.
    if (first) first();
    // After a success the client's `connected` event carries on with the subscriptions.
    if (!err) return;
    {
      std::lock_guard lock(self->mu_);
      if (self->stopped_) return;
      self->notConnected_ = err.Text();
    }
    if (self->core_->ctx.Done()) return;
    LogDetailError(self->core_->start_ctx, err, "创建mqtt客户端: 连接mqtt服务器错误,准备重试");
    utils::TimerService* timers = self->core_->env.timers;
    if (timers == nullptr) return;
    // The timer only posts the next attempt: it then runs on the lane in order with the other
    // events, and Post drops it once the session is stopped.
    timers->After(self->core_->ctx, kRetryEvery, [weak] {
      if (auto s = weak.lock())
        s->Post([weak] {
          if (auto again = weak.lock()) again->Attempt();
        });
    });
  });
}

void BrokerSession::Stop() {
  MqttCli* client = nullptr;
  std::function<void()> first;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Set before anything is torn down, so that Post and Attempt refuse new work from here on. A
    // second Stop returns above.
    stopped_ = true;
    // The pointer stays valid after the lock is released, since cli_ is not reset before the
    // session is destroyed.
    client = cli_.get();
    notConnected_ = "stopped";
    first = std::exchange(first_, nullptr);
  }
  // Whoever waits for the first attempt waits no longer.
  if (first) first();
  if (client != nullptr && !everConnected_) {
    logger::WithContext(core_->start_ctx)
        .Warnf("创建mqtt客户端: 未成功连接mqtt服务器(%s),退出连接重试进程",
               sdk::conn::mq::MaskAddress(core_->settings.Server));
  }
  // Outside mu_, because the `lost` event locks it too and could otherwise block against this
  // call.
  if (client != nullptr) client->client().Disconnect(std::chrono::milliseconds(250));
  connected_ = false;
  core_->metrics.broker_connected->Set(0);
  {
    std::lock_guard lock(eventsMu_);
    // A wake-up already given to the lane then finds the queue empty and RunEvent returns.
    events_.clear();
  }
  if (lane_) lane_->Close();
}

MqttCli* BrokerSession::cli() const {
  std::lock_guard lock(mu_);
  return cli_.get();
}

std::string BrokerSession::NotConnected() const {
  // The flag decides, not the text: notConnected_ keeps the reason of the last loss even after a
  // reconnection.
  if (connected_) return std::string();
  std::lock_guard lock(mu_);
  return notConnected_;
}

void BrokerSession::Post(std::function<void()> event) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  // There is no lane before Make, or when the environment has no event executor; the event is then
  // dropped.
  if (!lane_) return;
  {
    std::lock_guard lock(eventsMu_);
    // Queued before Notify, so that the run it causes finds the event.
    events_.push_back(std::move(event));
  }
  lane_->Notify();
}

void BrokerSession::RunEvent() {
  std::function<void()> event;
  {
    std::lock_guard lock(eventsMu_);
    if (events_.empty()) return;
    // Taken out under the lock but run after it, so that an event can call Post itself.
    event = std::move(events_.front());
    events_.pop_front();
  }
  event();
}

void BrokerSession::OnConnected() {
  MqttCli* client = cli();
  if (client == nullptr) return;
  auto log = logger::WithContext(core_->start_ctx);
  log.Infof("mqtt客户端: mqtt客户端已连接! 设备表=%s", core_->id());
  // Without a connection handler there is nothing to wait for, and the subscriptions start within
  // this event.
  if (!handlers_.connected) return SubscribeTopics(true);
  std::weak_ptr<BrokerSession> weak = weak_from_this();
  handlers_.connected(*client, [weak] {
    // `done` may come from any thread, so the subscriptions go back to the lane.
    if (auto self = weak.lock()) self->Post([self = self.get()] { self->SubscribeTopics(true); });
  });
}

void BrokerSession::SubscribeTopics(bool data) {
  MqttCli* client = cli();
  if (client == nullptr) return;
  // The data topics, then the response topics, each logged once the broker has answered: no
  // thread waits for the answers.
  std::weak_ptr<BrokerSession> weak = weak_from_this();
  auto answered = [weak, data](const errors::Error& err) {
    auto self = weak.lock();
    if (!self) return;
    const std::string& table = self->core_->id();
    if (err) {
      LogDetailError(self->core_->start_ctx, err,
                     strfmt::Sprintf(data ? "创建mqtt客户端: 订阅上报主题失败, 设备表=%s"
                                          : "创建mqtt客户端: 订阅指令响应主题失败, 设备表=%s",
                                     table));
    }
    auto log = logger::WithContext(self->core_->start_ctx);
    if (!data) {
      log.Infof("创建mqtt客户端: 订阅指令响应, 设备表=%s, topic=%v", table,
                PrintTopics(self->response_topics()));
      return;
    }
    log.Infof("创建mqtt客户端: 订阅上报topic, 设备表=%s, 订阅上报topic=%v", table,
              PrintTopics(self->data_topics()));
    // Asked for after a failed data subscription as well, so that command responses do not depend
    // on the data topics.
    self->SubscribeTopics(false);
  };
  const auto topics = data ? data_topics() : response_topics();
  const auto& handler = data ? handlers_.data : handlers_.response;
  // An empty set, or one without a handler, counts as answered. With no data topics the response
  // topics therefore still get their turn.
  if (topics.empty() || !handler) return answered(errors::Error());
  client->MultiTopicSubscribeAsync(topics, handler, std::move(answered));
}

}  // namespace internal::services
