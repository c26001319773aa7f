/*
 * Keeps one table connected to its MQTT broker and subscribed to its topics. Make checks the
 * settings and builds the client and the event lane, and Connect then starts the first attempt; a
 * failed attempt arms a timer that posts the next one to the lane. Once connected, the client's
 * event posts OnConnected, which runs the optional hook and then subscribes the data topics and,
 * after their answer, the response topics. mu_ guards the client pointer, the stop flag and the
 * reason text, while eventsMu_ guards the event queue. Callbacks hold weak references, so the
 * session has to be owned by a shared_ptr before Make is called.
 */
#include "internal/services/broker_session.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/model/merge.h"
#include "internal/services/mqtt_err.h"
#include "logger/logger.h"
#include "strfmt/printf.h"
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

errors::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Errorf("open %s: %s", path, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string OpenSslError(const char* fallback) {
  // Takes the oldest entry of the thread's OpenSSL error queue and drops the rest, so that
  // leftovers are not reported as the cause of a later failure.
  unsigned long code = ERR_get_error();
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
  auto cert_pem = ReadFile(cert_file);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = ReadFile(key_file);
  if (!key_pem.ok()) return key_pem.error();
  if (cert_pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return errors::New("tls: failed to find any PEM data in certificate input");
  }
  // The marker is searched without its beginning so that it matches the plain, RSA and EC headers
  // alike.
  if (key_pem->find("PRIVATE KEY-----") == std::string::npos) {
    return errors::New("tls: failed to find any PEM data in key input");
  }
  // The BIO reads straight from the string's memory without copying it, so `cert_pem` has to
  // outlive it.
  BIO* cb = BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size()));
  // Reads just the first certificate of the file, the one the private key has to match.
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
    ERR_clear_error();
    err = errors::New("tls: private key does not match public key");
  }
  // EVP_PKEY_free accepts null, so a key that failed to parse takes the same way out and the
  // certificate is still released.
  EVP_PKEY_free(key);
  X509_free(leaf);
  return err;
}

}  // namespace

BrokerSession::BrokerSession(std::shared_ptr<TableCore> core) : core_(std::move(core)) {
  // The topic sets are filled here and not changed later, so other threads can read them without a
  // lock.
  ComputeTopics();
}

BrokerSession::~BrokerSession() {
  Stop();
}

void BrokerSession::ComputeTopics() {
  const auto& s = core_->table.Device.Settings;
  // The detour through int64 drops the fraction first, then the cast to eight bits wraps: 1.9
  // becomes 1 and 257 also becomes 1.
  const int qos =
      static_cast<int>(static_cast<std::uint8_t>(static_cast<std::int64_t>(s.Qos.value_or(0))));
  auto log = logger::WithContext(core_->start_ctx);
  dataTopics_.clear();
  responseTopics_.clear();
  for (const auto& d : core_->table.Devices) {
    auto topic = model::TrimSpace(d.Config.Settings.Topic);
    if (topic.empty()) {
      log.Infof("设备%s没有配置topic", d.Id);
      continue;
    }
    // Devices that share a topic fall on one map entry, so the topic is subscribed once.
    dataTopics_[std::string(topic)] = qos;
  }
  if (!s.UseNodeTopic.value_or(false) && !model::isEmptyString(s.Topic)) dataTopics_[s.Topic] = qos;
  auto add_responses = [&](const std::vector<model::TableCommand>& commands) {
    for (const auto& c : commands) {
      // The index 0 below relies on this check. Only a command's first op supplies a response
      // topic.
      if (c.Ops.empty()) {
        log.Errorf("Ops为0");
        continue;
      }
      if (model::isEmptyString(c.Ops[0].ResponseTopic)) {
        log.Infof("指令(%s)没有配置响应topic", c.Name);
        continue;
      }
      responseTopics_[c.Ops[0].ResponseTopic] = qos;
    }
  };
  add_responses(core_->table.Device.Commands);
  // Device commands may repeat those of the table after a merge; the map keeps one entry per
  // response topic.
  for (const auto& d : core_->table.Devices) add_responses(d.Config.Commands);
}

errors::Result<MqttOptions> BrokerSession::Options() {
  const auto& s = core_->table.Device.Settings;
  MqttOptions o;
  o.server = s.Server;
  o.username = s.Username;
  o.password = s.Password;
  // With a clean session the broker keeps no subscriptions across connections, which is why they
  // are made again after each connect.
  o.clean_session = true;
  o.auto_reconnect = true;
  o.keep_alive = std::chrono::seconds(60);
  o.connect_timeout = std::chrono::seconds(20);
  // Only the exact text "true" turns TLS on; with anything else `o.tls` stays unset and the
  // certificate settings are not looked at.
  if (s.Ssl != "true") return o;
  MqttTls tls;
  tls.verify = s.SslSecure.value_or(true);
  if (s.CertType.value_or("") == "Self signed") {
    const std::string ca = s.CaFile.value_or("");
    // The CA file is read only to find out now whether it can be opened; its content is dropped
    // and the path is what goes to the client.
    auto pem = ReadFile(ca);
    if (!pem.ok()) {
      LogDetailError(core_->start_ctx, pem.error(), "创建mqtt客户端: 服务器证书certPool错误");
      return pem.error();
    }
    tls.ca_file = ca;
    const std::string cert = s.ClientCertFile.value_or("");
    const std::string key = s.ClientKeyFile.value_or("");
    // The client certificate is optional and needs both paths. If just one is set, the pair is
    // left out without an error.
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
  if (auto uri = sdk::conn::mq::MqttURI(options->server); !uri.ok()) return uri.error();
  return errors::Error();
}

errors::Error BrokerSession::Make(Handlers handlers) {
  handlers_ = std::move(handlers);
  auto options = Options();
  if (!options.ok()) return options.error();
  MqttClient::Events events;
  events.admit = handlers_.admit;
  // Capturing the bare `this` relies on Stop, which the destructor calls and which disconnects the
  // client before the members are destroyed.
  events.connected = [this] {
    connected_ = true;
    core_->metrics.broker_connected->Set(1);
    // exchange returns the previous value, so the first connection only sets the flag: three
    // connections count as two reconnects.
    if (everConnected_.exchange(true)) core_->metrics.broker_reconnects->Inc();
    // The hook and the subscriptions are left to the lane so that the thread reporting the
    // connection is not held up.
    Post([this] { OnConnected(); });
  };
  events.lost = [this](const errors::Error& cause) {
    connected_ = false;
    core_->metrics.broker_connected->Set(0);
    {
      std::lock_guard lock(mu_);
      notConnected_ = cause ? cause.Text() : "connection lost";
    }
    if (cause) LogDetailError(core_->start_ctx, cause, "mqtt客户端: MQTT连接断开");
    logger::WithContext(core_->start_ctx)
        .Infof("mqtt客户端: 设备表%s mqtt客户端准备重连...", core_->table.Id);
  };
  auto made = MqttClient::New(*options, std::move(events));
  if (!made.ok()) {
    LogDetailError(core_->start_ctx, made.error(), "创建mqtt客户端: 连接mqtt服务器错误,准备重试");
    return made.error();
  }
  {
    std::lock_guard lock(mu_);
    // Stop may have run while the client was being made. The new client is then dropped on return
    // and cli() stays null, so a following Connect does nothing.
    if (stopped_) return errors::Error();
    cli_ = std::make_unique<MqttCli>(std::move(made).value());
  }
  if (core_->env.events != nullptr) {
    std::weak_ptr<BrokerSession> weak = weak_from_this();
    // The lane holds a weak reference, so it does not keep the session alive. Without an executor
    // lane_ stays null and Post drops its events.
    lane_ = core_->env.events->NewLane(1, [weak] {
      if (auto self = weak.lock()) self->RunEvent();
    });
  }
  return errors::Error();
}

void BrokerSession::Connect() {
  Attempt();
}

void BrokerSession::Attempt() {
  MqttCli* client = cli();
  if (client == nullptr) return;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  std::weak_ptr<BrokerSession> weak = weak_from_this();
  client->client().ConnectAsync([weak](const errors::Error& err) {
    auto self = weak.lock();
    // Success needs no work here, since the connected event carries on from there.
    if (!self || !err) return;
    {
      std::lock_guard lock(self->mu_);
      if (self->stopped_) return;
      self->notConnected_ = err.Text();
    }
    // Returning without a new timer ends the chain of retries once the table is aborted.
    if (self->core_->ctx.Done()) return;
    LogDetailError(self->core_->start_ctx, err, "创建mqtt客户端: 连接mqtt服务器错误,准备重试");
    utils::TimerService* timers = self->core_->env.timers;
    if (timers == nullptr) return;
    // The timer only posts, and the attempt itself runs on the lane. If Stop comes within the
    // three seconds, Post drops the event and the chain ends.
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
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Only the pointer is taken under the lock. Disconnect runs without mu_, because the client's
    // lost event takes it too and could otherwise deadlock. The pointer stays valid, as cli_ is
    // not reset before destruction.
    client = cli_.get();
    notConnected_ = "stopped";
  }
  // Says that the retries end without success; a session that was connected at least once skips
  // this.
  if (client != nullptr && !everConnected_) {
    logger::WithContext(core_->start_ctx)
        .Warnf("创建mqtt客户端: 未成功连接mqtt服务器(%s),退出连接重试进程",
               sdk::conn::mq::MaskAddress(core_->table.Device.Settings.Server));
  }
  if (client != nullptr) client->client().Disconnect(std::chrono::milliseconds(250));
  connected_ = false;
  core_->metrics.broker_connected->Set(0);
  {
    std::lock_guard lock(eventsMu_);
    events_.clear();
  }
  // Closed after the queue is emptied; a run already notified finds no event and returns.
  if (lane_) lane_->Close();
}

MqttCli* BrokerSession::cli() const {
  std::lock_guard lock(mu_);
  return cli_.get();
}

std::string BrokerSession::NotConnected() const {
  if (connected_) return std::string();
  std::lock_guard lock(mu_);
  return notConnected_;
}

void BrokerSession::Post(std::function<void()> event) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  if (!lane_) return;
  {
    std::lock_guard lock(eventsMu_);
    // Queued before the notification, and notified once per event, because RunEvent takes a single
    // event per run.
    events_.push_back(std::move(event));
  }
  lane_->Notify();
}

void BrokerSession::RunEvent() {
  std::function<void()> event;
  {
    std::lock_guard lock(eventsMu_);
    // The queue can be empty despite a notification when Stop has cleared it in between.
    if (events_.empty()) return;
    event = std::move(events_.front());
    events_.pop_front();
  }
  // Called with eventsMu_ released, since an event may call Post itself, as OnConnected does when
  // the hook answers at once.
  event();
}

void BrokerSession::OnConnected() {
  MqttCli* client = cli();
  if (client == nullptr) return;
  auto log = logger::WithContext(core_->start_ctx);
  log.Infof("mqtt客户端: mqtt客户端已连接! 设备表=%s", core_->table.Id);
  if (!handlers_.connected) return SubscribeTopics(true);
  std::weak_ptr<BrokerSession> weak = weak_from_this();
  handlers_.connected(*client, [weak] {
    // The queued event keeps a bare pointer, as a shared one in the session's own queue would keep
    // the session alive. RunEvent is called with a locked reference, so the pointer is valid when
    // the event runs.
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
    const std::string& table = self->core_->table.Id;
    // A failed subscription is logged but does not break the sequence: the response topics are
    // still requested after a failed data request.
    if (err) {
      LogDetailError(self->core_->start_ctx, err,
                     strfmt::Sprintf(data ? "创建mqtt客户端: 订阅上报主题失败, 设备表=%s"
                                          : "创建mqtt客户端: 订阅指令响应主题失败, 设备表=%s",
                                     table));
    }
    auto log = logger::WithContext(self->core_->start_ctx);
    if (!data) {
      log.Infof("创建mqtt客户端: 订阅指令响应, 设备表=%s, topic=%v", table,
                PrintTopics(self->responseTopics_));
      return;
    }
    log.Infof("创建mqtt客户端: 订阅上报topic, 设备表=%s, 订阅上报topic=%v", table,
              PrintTopics(self->dataTopics_));
    // Starts the second and last round; with `data` false the callback returns above, so the
    // recursion stops there.
    self->SubscribeTopics(false);
  };
  const auto& topics = data ? dataTopics_ : responseTopics_;
  const auto& handler = data ? handlers_.data : handlers_.response;
  // Nothing to subscribe counts as an immediate success, so that a table without data topics still
  // gets its response topics.
  if (topics.empty() || !handler) return answered(errors::Error());
  client->MultiTopicSubscribeAsync(topics, handler, std::move(answered));
}

}  // namespace internal::services
