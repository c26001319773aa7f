// The libmosquitto engine of MqttClient: TCP and TLS addresses.
//
// A connection has no thread of its own: one of the process's shared network threads
// (utils::EventLoops) watches its socket, reads, keeps it alive and reconnects; message and
// connection callbacks run there. Every call into the library for reading, keep-alive and
// reconnecting is made on that thread. Publishes are written to the socket by the caller's
// thread, so a QoS 0 publish is complete when the call returns, with no hand-over; only what a
// full socket leaves over is written by the network thread.

#include <arpa/inet.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/epoll.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "sdk/conn/mq/dials.h"
#include "sdk/conn/mq/mqtt_engine.h"
#include "sdk/conn/mq/refused.h"
#include "strfmt/printf.h"
#include "utils/ctx_wait.h"
#include "utils/event_loop.h"
#include "utils/fd_limit.h"

namespace sdk::conn::mq::detail {
namespace {

using Clock = std::chrono::steady_clock;

// A property list the library frees.
struct PropertyList {
  mosquitto_property* list = nullptr;
  PropertyList() = default;
  PropertyList(const PropertyList&) = delete;
  PropertyList& operator=(const PropertyList&) = delete;
  ~PropertyList() { mosquitto_property_free_all(&list); }
};

std::string ReadString(const mosquitto_property* p, int id) {
  char* value = nullptr;
  if (mosquitto_property_read_string(p, id, &value, false) == nullptr || value == nullptr)
    return {};
  std::string out(value);
  std::free(value);
  return out;
}

// A message's properties as the driver keeps them; null when it has none the driver reads.
MessageProps ReadMessageProps(const mosquitto_property* props) {
  if (props == nullptr) return nullptr;
  auto out = std::make_shared<MqttProperties>();
  for (const mosquitto_property* p = props; p != nullptr; p = mosquitto_property_next(p)) {
    switch (mosquitto_property_identifier(p)) {
      case MQTT_PROP_USER_PROPERTY: {
        char* name = nullptr;
        char* value = nullptr;
        if (mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, false) !=
            nullptr) {
          out->user.emplace_back(name != nullptr ? name : "", value != nullptr ? value : "");
        }
        std::free(name);
        std::free(value);
        break;
      }
      case MQTT_PROP_CONTENT_TYPE:
        out->content_type = ReadString(p, MQTT_PROP_CONTENT_TYPE);
        break;
      case MQTT_PROP_RESPONSE_TOPIC:
        out->response_topic = ReadString(p, MQTT_PROP_RESPONSE_TOPIC);
        break;
      case MQTT_PROP_PAYLOAD_FORMAT_INDICATOR: {
        std::uint8_t v = 0;
        mosquitto_property_read_byte(p, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, &v, false);
        out->payload_format = v;
        break;
      }
      case MQTT_PROP_MESSAGE_EXPIRY_INTERVAL: {
        std::uint32_t v = 0;
        mosquitto_property_read_int32(p, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &v, false);
        out->message_expiry = v;
        break;
      }
      case MQTT_PROP_SUBSCRIPTION_IDENTIFIER: {
        std::uint32_t v = 0;
        mosquitto_property_read_varint(p, MQTT_PROP_SUBSCRIPTION_IDENTIFIER, &v, false);
        out->subscription_ids.push_back(v);
        break;
      }
      case MQTT_PROP_CORRELATION_DATA: {
        void* data = nullptr;
        std::uint16_t len = 0;
        if (mosquitto_property_read_binary(p, MQTT_PROP_CORRELATION_DATA, &data, &len, false) !=
            nullptr) {
          out->correlation_data = std::string(static_cast<const char*>(data), len);
        }
        std::free(data);
        break;
      }
      default:
        break;  // topic alias and others: the library's or none of a script's business
    }
  }
  if (out->Empty()) return nullptr;
  return out;
}

// A publish's properties in the library's list; the first failure (a text too long, say).
int WriteMessageProps(const MqttProperties& in, PropertyList& out) {
  int rc = MOSQ_ERR_SUCCESS;
  auto ok = [&](int r) {
    if (rc == MOSQ_ERR_SUCCESS) rc = r;
  };
  if (in.payload_format) {
    ok(mosquitto_property_add_byte(&out.list, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR,
                                   static_cast<std::uint8_t>(*in.payload_format)));
  }
  if (in.message_expiry) {
    ok(mosquitto_property_add_int32(&out.list, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                    *in.message_expiry));
  }
  if (in.content_type) {
    ok(mosquitto_property_add_string(&out.list, MQTT_PROP_CONTENT_TYPE, in.content_type->c_str()));
  }
  if (in.response_topic) {
    ok(mosquitto_property_add_string(&out.list, MQTT_PROP_RESPONSE_TOPIC,
                                     in.response_topic->c_str()));
  }
  if (in.correlation_data) {
    if (in.correlation_data->size() > UINT16_MAX) return MOSQ_ERR_INVAL;
    ok(mosquitto_property_add_binary(&out.list, MQTT_PROP_CORRELATION_DATA,
                                     in.correlation_data->data(),
                                     static_cast<std::uint16_t>(in.correlation_data->size())));
  }
  for (const auto& [name, value] : in.user) {
    ok(mosquitto_property_add_string_pair(&out.list, MQTT_PROP_USER_PROPERTY, name.c_str(),
                                          value.c_str()));
  }
  return rc;
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

bool IsNumeric(const std::string& host) {
  in6_addr any{};
  return ::inet_pton(AF_INET, host.c_str(), &any) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
}

errors::Error MosqError(int rc, int saved_errno = 0) {
  if (rc == MOSQ_ERR_ERRNO) {
    if (std::string words = utils::DescriptorShortage(saved_errno); !words.empty()) {
      return errors::New(words);
    }
  }
  if (rc == MOSQ_ERR_ERRNO && saved_errno != 0) {
    std::string reason = std::strerror(saved_errno);
    for (auto& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return errors::New(reason);
  }
  return errors::New(mosquitto_strerror(rc));
}

// The connection's state, shared with the tasks and timers it leaves on its network thread:
// a task that runs after the engine has gone finds it detached and does nothing.
class Conn final : public std::enable_shared_from_this<Conn>, public utils::EventLoop::Watcher {
 public:
  Conn(std::string uri, HostPort hp, const MqttOptions& o, EngineSink sink)
      : uri_(std::move(uri)),
        hp_(std::move(hp)),
        options_(o),
        sink_(std::move(sink)),
        loop_(utils::EventLoops::Shared().Pick()) {}

  ~Conn() {
    if (m_ != nullptr) mosquitto_destroy(m_);
  }

  errors::Error Init() {
    InitLibrary();
    m_ = mosquitto_new(options_.client_id.empty() ? nullptr : options_.client_id.c_str(),
                       options_.clean_session, this);
    if (m_ == nullptr) return errors::Errorf("mosquitto_new: %s", std::strerror(errno));
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION,
                         v5_                              ? MQTT_PROTOCOL_V5
                         : options_.protocol_version == 3 ? MQTT_PROTOCOL_V31
                                                          : MQTT_PROTOCOL_V311);
    if (v5_ && !options_.clean_session) {
      // A session kept on MQTT 5 lasts as long as the CONNECT's session expiry says (0: it ends
      // with the connection). The library sends the connect properties that its one blocking v5
      // connect stored, at every later connect and reconnect: that call, refused for its
      // keep-alive before it dials, stores them without dialling.
      PropertyList connect;
      mosquitto_property_add_int32(&connect.list, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                   static_cast<std::uint32_t>(options_.session_expiry.count()));
      const int rc = mosquitto_connect_bind_v5(m_, "", 0, 1, nullptr, connect.list);
      if (rc != MOSQ_ERR_INVAL) return errors::Errorf("MQTT 5会话保持设置失败: %s", MosqError(rc));
    }
    // Each small publish goes out at once rather than waiting for the previous one's
    // acknowledgement (Nagle), which put tens of milliseconds on some points.
    mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
    if (!options_.username.empty() || !options_.password.empty()) {
      int rc = mosquitto_username_pw_set(
          m_, options_.username.c_str(),
          options_.password.empty() ? nullptr : options_.password.c_str());
      if (rc != MOSQ_ERR_SUCCESS) return MosqError(rc);
    }
    if (MqttURIIsTls(uri_)) {
      const MqttTls tls = options_.tls.value_or(MqttTls{});
      int rc = MOSQ_ERR_SUCCESS;
      if (!tls.ca_file.empty()) {
        rc = mosquitto_tls_set(m_, tls.ca_file.c_str(), nullptr,
                               tls.cert_file.empty() ? nullptr : tls.cert_file.c_str(),
                               tls.key_file.empty() ? nullptr : tls.key_file.c_str(), nullptr);
      } else {
        rc = mosquitto_int_option(m_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      }
      if (rc != MOSQ_ERR_SUCCESS) return errors::Errorf("TLS设置错误: %s", MosqError(rc));
      if (!tls.verify) {
        mosquitto_tls_insecure_set(m_, true);
        mosquitto_tls_opts_set(m_, 0 /* SSL_VERIFY_NONE */, nullptr, nullptr);
      }
    }
    mosquitto_connect_v5_callback_set(m_, &OnConnect);
    mosquitto_message_v5_callback_set(m_, &OnMessage);
    mosquitto_subscribe_callback_set(m_, &OnSubscribe);
    mosquitto_unsubscribe_callback_set(m_, &OnUnsubscribe);
    mosquitto_publish_v5_callback_set(m_, &OnPublish);
    mosquitto_disconnect_v5_callback_set(m_, &OnDisconnect);
    return errors::Error();
  }

  // Never calls into the library while holding mu_: the library calls back into mu_ from
  // under its own locks.
  void ConnectAsync(std::function<void(const errors::Error&)> done) {
    std::optional<errors::Error> now;  // the outcome when the attempt cannot start
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        now = errors::New("mqtt客户端已关闭");
      } else if (phase_ == Phase::kConnected) {
        now = errors::Error();
      } else if (phase_ != Phase::kIdle) {
        now = errors::New("mqtt客户端正在连接");
      } else {
        phase_ = Phase::kConnecting;
        attempt_error_ = errors::Error();
        connack_ = 0;
        reported_ = false;
        connectDone_ = std::exchange(done, nullptr);
      }
    }
    if (now) {
      done(*now);
      return;
    }
    // A dial by name looks the name up, which may take as long as the resolver likes: it runs
    // on a dialling thread, never on the caller's or the network thread. A numeric address
    // needs no lookup and dials at once.
    if (numeric_) return DialFirst();
    std::weak_ptr<Conn> weak = weak_from_this();
    const bool queued = SocketDials().Submit([weak] {
      if (auto c = weak.lock()) c->DialFirst();
    });
    if (!queued) {
      Post([](Conn& c) { c.Failed(MOSQ_ERR_SUCCESS, 0, errors::New("mqtt客户端已关闭")); });
    }
  }

  // A dialling thread: the first dial of an attempt.
  void DialFirst() {
    {
      std::lock_guard lock(mu_);
      if (closed_ || phase_ != Phase::kConnecting) return;
    }
    const int rc = mosquitto_connect_async(m_, hp_.host.c_str(), hp_.port,
                                           static_cast<int>(options_.keep_alive.count()));
    const int saved = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
      std::function<void(const errors::Error&)> report;
      {
        std::lock_guard lock(mu_);
        if (phase_ == Phase::kConnecting) phase_ = Phase::kIdle;
        report = std::move(connectDone_);
      }
      cv_.notify_all();
      if (report) report(Dial(MosqError(rc, saved)));
      return;
    }
    Post([](Conn& c) {
      {
        // Given up by its caller while the dial ran.
        std::lock_guard lock(c.mu_);
        if (c.phase_ != Phase::kConnecting) return;
      }
      c.connectTimer_ = c.After(c.options_.connect_timeout, [](Conn& t) { t.ConnectTimedOut(); });
      c.Attach();
    });
  }

  errors::Error Connect(const logger::Context& ctx) {
    if (auto answer = Await(ctx, [&](PublishDone done) { ConnectAsync(std::move(done)); })) {
      return *answer;
    }
    // The caller has gone: the attempt ends now, not at its time-out.
    Post([](Conn& c) {
      bool connecting = false;
      {
        std::lock_guard phase_lock(c.mu_);
        connecting = c.phase_ == Phase::kConnecting;
      }
      if (connecting) c.Failed(MOSQ_ERR_SUCCESS, 0, logger::ErrCanceled());
    });
    return ctx.Err() ? ctx.Err() : logger::ErrCanceled();
  }

  // QoS 0: done once handed to the library. QoS 1 and 2: done at the broker's acknowledgement,
  // which only the network thread reads: `done` runs there, and nothing waits for it.
  void PublishAsync(const logger::Context& ctx, const std::string& topic, std::string_view payload,
                    int qos, bool retained, const MqttProperties* props, PublishDone done) {
    int mid = 0;
    PropertyList list;
    int rc = props != nullptr ? WriteMessageProps(*props, list) : MOSQ_ERR_SUCCESS;
    if (rc == MOSQ_ERR_SUCCESS) {
      rc = mosquitto_publish_v5(m_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                payload.data(), qos, retained, list.list);
    }
    if (rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_INVAL ||
        rc == MOSQ_ERR_MALFORMED_UTF8) {
      return done(Refused(mosquitto_strerror(rc)));  // the same record would fail again
    }
    if (rc != MOSQ_ERR_SUCCESS) return done(MosqError(rc, errno));
    // A full socket left part of it queued: the network thread writes the rest.
    if (mosquitto_want_write(m_) && !rearmPosted_.exchange(true)) {
      Post([](Conn& c) {
        c.rearmPosted_ = false;
        c.Rewatch();
      });
    }
    if (qos == 0) return done(errors::Error());
    const auto deadline = ctx.Deadline().value_or(Clock::now() + std::chrono::seconds(30));
    errors::Error now;
    bool arm = false;
    {
      std::unique_lock lock(mu_);
      if (auto early = published_.find(mid); early != published_.end()) {
        // Acknowledged before this thread was back.
        now = PubackError(early->second);
        published_.erase(early);
      } else if (closed_ || phase_ != Phase::kConnected) {
        now = errors::New("connection lost");
      } else {
        const std::uint64_t seq = ++publishSeq_;
        // Registered: told by the acknowledgement, the loss or the time-out, not here.
        inflight_[mid] = InFlight{std::exchange(done, nullptr), seq, deadline};
        inflightOrder_.emplace_back(mid, seq);
        arm = !ackTimerArmed_;
        ackTimerArmed_ = true;
      }
    }
    if (arm) ArmAckTimer(deadline);
    if (done) done(now);
  }

  errors::Error Publish(const logger::Context& ctx, const std::string& topic,
                        std::string_view payload, int qos, bool retained,
                        const MqttProperties* props) {
    return Answer(ctx, Await(ctx, [&](PublishDone done) {
                    PublishAsync(ctx, topic, payload, qos, retained, props, std::move(done));
                  }));
  }

  // One request per QoS level; `done` gets the first failure, or none once every level is
  // granted, on a network thread (or at once when a request cannot be sent).
  void SubscribeAsync(const std::map<std::string, int>& filters, PublishDone done) {
    std::map<int, std::vector<const char*>> by_qos;
    for (const auto& [filter, q] : filters) by_qos[q].push_back(filter.c_str());
    struct Levels {
      std::mutex mu;
      size_t left;
      errors::Error first;
      PublishDone done;
      void One(const errors::Error& err) {
        PublishDone call;
        errors::Error outcome;
        {
          std::lock_guard lock(mu);
          if (err && !first) first = err;
          if (--left != 0) return;
          call = std::move(done);
          outcome = first;
        }
        call(outcome);
      }
    };
    auto levels = std::make_shared<Levels>();
    levels->left = by_qos.size();
    levels->done = std::move(done);
    if (by_qos.empty()) return levels->done(errors::Error());
    for (const auto& [qos, topics] : by_qos) {
      int mid = 0;
      int rc =
          mosquitto_subscribe_multiple(m_, &mid, static_cast<int>(topics.size()),
                                       const_cast<char* const*>(topics.data()), qos, 0, nullptr);
      if (rc != MOSQ_ERR_SUCCESS) {
        levels->One(MosqError(rc, errno));
        continue;
      }
      RearmIfWaiting();
      ExpectAck(mid, [levels](const errors::Error& err, const std::vector<int>& granted) {
        errors::Error outcome = err;
        for (int g : granted) {
          if (!outcome && (g >= 0x80 || g < 0)) {
            outcome = g >= 0x80
                          ? errors::Errorf("subscription refused by the broker: %s", ReasonText(g))
                          : errors::New("subscription refused by the broker");
          }
        }
        levels->One(outcome);
      });
    }
  }

  errors::Error Subscribe(const logger::Context& ctx, const std::map<std::string, int>& filters) {
    return Answer(ctx,
                  Await(ctx, [&](PublishDone done) { SubscribeAsync(filters, std::move(done)); }));
  }

  errors::Error Unsubscribe(const logger::Context& ctx, const std::string& filter) {
    return Answer(
        ctx, Await(ctx, [&](PublishDone done) { UnsubscribeAsync({filter}, std::move(done)); }));
  }

  void UnsubscribeAsync(const std::vector<std::string>& filters, PublishDone done) {
    if (filters.empty()) return done(errors::Error());
    std::vector<const char*> topics;
    topics.reserve(filters.size());
    for (const auto& f : filters) topics.push_back(f.c_str());
    int mid = 0;
    int rc = mosquitto_unsubscribe_multiple(m_, &mid, static_cast<int>(topics.size()),
                                            const_cast<char* const*>(topics.data()), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return done(MosqError(rc, errno));
    RearmIfWaiting();
    ExpectAck(mid, [done = std::move(done)](const errors::Error& err, const std::vector<int>&) {
      done(err);
    });
  }

  void Close() {
    std::function<void(const errors::Error&)> report;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      report = std::move(connectDone_);
    }
    cv_.notify_all();
    // After this the network thread makes no call into the library for this connection.
    auto self = shared_from_this();
    loop_.Run([self] { self->Detach(); });
    mosquitto_disconnect(m_);
    if (report) report(errors::New("mqtt客户端已关闭"));
    FailInFlight(errors::New("mqtt客户端已关闭"));
  }

  bool IsConnected() const {
    std::lock_guard lock(mu_);
    return phase_ == Phase::kConnected;
  }

  // Network thread: the socket is readable, writable or failed.
  void OnEvents(std::uint32_t events) override {
    if (detached_) return;
    int rc = MOSQ_ERR_SUCCESS;
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) rc = mosquitto_loop_read(m_, 64);
    if (rc == MOSQ_ERR_SUCCESS && !detached_ && ((events & EPOLLOUT) || mosquitto_want_write(m_))) {
      rc = mosquitto_loop_write(m_, 64);
    }
    const int saved = errno;
    RunAcked();
    if (detached_) return;
    if (rc != MOSQ_ERR_SUCCESS) return Failed(rc, saved);
    Rewatch();
  }

 private:
  enum class Phase { kIdle, kConnecting, kConnected, kReconnecting };
  struct Ack {
    bool done = false;
    std::vector<int> granted;
  };

  // Runs `fn` on the network thread while the connection lives and is attached.
  template <class Fn>
  void Post(Fn fn) {
    std::weak_ptr<Conn> weak = weak_from_this();
    loop_.Post([weak, fn] {
      if (auto c = weak.lock(); c && !c->detached_) fn(*c);
    });
  }
  template <class Fn>
  std::uint64_t After(Clock::duration delay, Fn fn) {
    std::weak_ptr<Conn> weak = weak_from_this();
    return loop_.After(delay, [weak, fn] {
      if (auto c = weak.lock(); c && !c->detached_) fn(*c);
    });
  }

  errors::Error Dial(const errors::Error& err) const {
    return errors::Errorf("network Error : dial tcp %s:%d: connect: %s", hp_.host, hp_.port, err);
  }

  // Waits for what `start` begins (never on a network thread): its outcome, or nothing when
  // the context ended first.
  template <class Start>
  std::optional<errors::Error> Await(const logger::Context& ctx, Start start) {
    struct Outcome {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<errors::Error> err;
    };
    auto outcome = std::make_shared<Outcome>();
    start([outcome](const errors::Error& err) {
      std::lock_guard lock(outcome->mu);
      outcome->err = err;
      outcome->cv.notify_all();
    });
    std::unique_lock lock(outcome->mu);
    utils::WaitUntil(ctx, outcome->cv, lock, Clock::time_point::max(),
                     [&] { return outcome->err.has_value(); });
    return outcome->err;
  }
  // The outcome of a request, or why there is none.
  static errors::Error Answer(const logger::Context& ctx, std::optional<errors::Error> answer) {
    if (answer) return *answer;
    return ctx.Err() ? ctx.Err() : errors::New("no answer from the broker");
  }

  using AckDone = std::function<void(const errors::Error&, const std::vector<int>& granted)>;
  // The answer to a subscribe or unsubscribe request: `done` runs on the network thread when it
  // comes, with the connection's loss or close, or after kAckWait without an answer.
  void ExpectAck(int mid, AckDone done) {
    static constexpr auto kAckWait = std::chrono::seconds(30);
    std::optional<errors::Error> now;
    std::vector<int> granted;
    std::uint64_t seq = 0;
    {
      std::lock_guard lock(mu_);
      if (auto it = acks_.find(mid); it != acks_.end() && it->second.done) {
        // Answered before this thread was back.
        granted = std::move(it->second.granted);
        acks_.erase(it);
        now = errors::Error();
      } else if (closed_ || phase_ != Phase::kConnected) {
        now = errors::New("connection lost");
      } else {
        seq = ++publishSeq_;
        ackWaits_[mid] = AckWait{std::exchange(done, nullptr), seq};
      }
    }
    if (now) return done(*now, granted);
    After(kAckWait, [mid, seq](Conn& c) {
      AckDone expired;
      {
        std::lock_guard lock(c.mu_);
        auto it = c.ackWaits_.find(mid);
        if (it == c.ackWaits_.end() || it->second.seq != seq) return;
        expired = std::move(it->second.done);
        c.ackWaits_.erase(it);
      }
      expired(errors::New("no answer from the broker"), {});
    });
  }

  // One timer for every publish waiting for its acknowledgement, at the oldest one's deadline.
  void ArmAckTimer(Clock::time_point when) {
    After(when - Clock::now(), [](Conn& c) { c.AckTimedOut(); });
  }

  // Network thread: the publishes past their deadline fail; the timer follows the next one.
  void AckTimedOut() {
    std::vector<PublishDone> expired;
    std::optional<Clock::time_point> next;
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      while (!inflightOrder_.empty()) {
        const auto [mid, seq] = inflightOrder_.front();
        auto it = inflight_.find(mid);
        if (it != inflight_.end() && it->second.seq == seq) {
          if (it->second.deadline > now) {
            next = it->second.deadline;
            break;
          }
          expired.push_back(std::move(it->second.done));
          inflight_.erase(it);
        }
        inflightOrder_.pop_front();
      }
      ackTimerArmed_ = next.has_value();
    }
    if (next) ArmAckTimer(*next);
    for (auto& done : expired) done(errors::New("no answer from the broker"));
  }

  // Network thread: the publishes acknowledged by the last read.
  void RunAcked() {
    if (!acked_.empty()) {
      std::vector<std::pair<PublishDone, int>> done;
      done.swap(acked_);
      for (auto& [d, code] : done) d(PubackError(code));
    }
    if (!answered_.empty()) {
      std::vector<std::pair<AckDone, std::vector<int>>> done;
      done.swap(answered_);
      for (auto& [d, granted] : done) d(errors::Error(), granted);
    }
  }

  void FailInFlight(const errors::Error& why) {
    std::map<int, InFlight> failed;
    std::map<int, AckWait> unanswered;
    {
      std::lock_guard lock(mu_);
      failed.swap(inflight_);
      inflightOrder_.clear();
      unanswered.swap(ackWaits_);
    }
    for (auto& [mid, f] : failed) f.done(why);
    for (auto& [mid, w] : unanswered) w.done(why, {});
  }

  // A request the caller's thread could not write whole waits for the network thread.
  void RearmIfWaiting() {
    if (mosquitto_want_write(m_)) Post([](Conn& c) { c.Rewatch(); });
  }

  // ---- network thread only ----

  // Watches the socket the library has now (a reconnect makes a new one), for writing too
  // while the library has bytes to write.
  void Rewatch() {
    const int fd = mosquitto_socket(m_);
    const std::uint32_t want = EPOLLIN | (mosquitto_want_write(m_) ? EPOLLOUT : 0U);
    if (fd != fd_) {
      Unwatch();
      if (fd >= 0 && loop_.Watch(fd, want, this)) {
        fd_ = fd;
        events_ = want;
      }
      return;
    }
    if (fd_ >= 0 && want != events_ && loop_.Modify(fd_, want)) events_ = want;
  }

  // A dial has started: watch its socket, keep the connection alive.
  void Attach() {
    if (mosquitto_socket(m_) < 0) return Failed(MOSQ_ERR_NO_CONN, 0);
    Rewatch();
    if (miscTimer_ == 0) ScheduleMisc();
  }

  void Detach() {
    detached_ = true;
    Unwatch();
    loop_.Cancel(connectTimer_);
    loop_.Cancel(reconnectTimer_);
    loop_.Cancel(miscTimer_);
    connectTimer_ = reconnectTimer_ = miscTimer_ = 0;
  }

  void Unwatch() {
    // A read or write that failed may have closed the socket inside the library already.
    if (fd_ >= 0) {
      if (mosquitto_socket(m_) == fd_) {
        loop_.Unwatch(fd_);
      } else {
        loop_.Forget(fd_, this);
      }
    }
    fd_ = -1;
  }

  // Keep-alive: the library sends its ping once the keep-alive has passed since the last
  // packet and gives up on a ping unanswered for as long; a quarter of it between checks keeps
  // the ping well within the broker's grace of one and a half keep-alives.
  void ScheduleMisc() {
    const auto every = std::max<Clock::duration>(options_.keep_alive / 4, std::chrono::seconds(1));
    miscTimer_ = After(every, [](Conn& c) {
      c.miscTimer_ = 0;
      if (c.fd_ >= 0) {
        int rc = mosquitto_loop_misc(c.m_);
        const int saved = errno;
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(c.m_) < 0) rc = MOSQ_ERR_KEEPALIVE;
        if (rc != MOSQ_ERR_SUCCESS) {
          c.Failed(rc, saved);
        } else {
          c.Rewatch();
        }
      }
      if (!c.detached_) c.ScheduleMisc();
    });
  }

  void ConnectTimedOut() {
    connectTimer_ = 0;
    bool pending = false;
    {
      std::lock_guard lock(mu_);
      pending = phase_ == Phase::kConnecting || phase_ == Phase::kReconnecting;
    }
    if (pending) Failed(MOSQ_ERR_SUCCESS, 0, errors::New("network Error : i/o timeout"));
  }

  // The connection or the attempt failed with `rc` (or `why`, when given).
  void Failed(int rc, int saved, const errors::Error& why = errors::Error()) {
    Unwatch();
    loop_.Cancel(connectTimer_);
    connectTimer_ = 0;
    std::unique_lock lock(mu_);
    if (closed_) return;
    if (phase_ == Phase::kConnecting) {
      // The attempt failed: its caller decides whether to try again.
      if (why) {
        attempt_error_ = why;
      } else if (connack_ != 0 && v5_) {
        attempt_error_ = errors::New(ReasonText(connack_, connackReason_, serverReference_));
      } else if (connack_ != 0 && ConnackText(connack_) != nullptr) {
        attempt_error_ = errors::New(ConnackText(connack_));
      } else if (rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
        attempt_error_ = Dial(MosqError(rc, saved));
      } else {
        attempt_error_ = MosqError(rc, saved);
      }
      phase_ = Phase::kIdle;
      auto report = std::move(connectDone_);
      const errors::Error err = attempt_error_;
      lock.unlock();
      mosquitto_disconnect(m_);
      cv_.notify_all();
      if (report) report(err);
      return;
    }
    if (phase_ == Phase::kConnected) {
      phase_ = Phase::kReconnecting;
      backoff_ = std::chrono::seconds(1);
      lock.unlock();
      cv_.notify_all();
      FailInFlight(errors::New("connection lost"));
      std::string said;
      {
        std::lock_guard said_lock(mu_);
        said = std::exchange(disconnectReason_, std::string());
      }
      sink_.lost(why             ? why
                 : !said.empty() ? errors::Errorf("disconnected by the broker: %s", said)
                                 : MosqError(rc, saved));
      lock.lock();
      if (closed_) return;
      if (!options_.auto_reconnect) {
        phase_ = Phase::kIdle;
        return;
      }
    }
    if (phase_ != Phase::kReconnecting) return;  // idle: a connection given up by Connect
    lock.unlock();
    // Reconnecting: dial again after a growing pause.
    loop_.Cancel(reconnectTimer_);
    reconnectTimer_ = After(backoff_, [](Conn& c) { c.Redial(); });
    backoff_ = std::min<std::chrono::seconds>(backoff_ * 2, std::chrono::minutes(10));
  }

  void Redial() {
    reconnectTimer_ = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_ || phase_ != Phase::kReconnecting) return;
      connack_ = 0;
    }
    // A name is looked up again: on a dialling thread, as the first dial.
    auto redial = [](Conn& c) {
      {
        std::lock_guard lock(c.mu_);
        if (c.closed_ || c.phase_ != Phase::kReconnecting) return;
      }
      const int rc = mosquitto_reconnect_async(c.m_);
      const int saved = errno;
      c.Post([rc, saved](Conn& t) {
        if (rc != MOSQ_ERR_SUCCESS) return t.Failed(rc, saved);
        t.connectTimer_ = t.After(t.options_.connect_timeout, [](Conn& u) { u.ConnectTimedOut(); });
        t.Attach();
      });
    };
    if (numeric_) return redial(*this);
    std::weak_ptr<Conn> weak = weak_from_this();
    const bool queued = SocketDials().Submit([weak, redial] {
      if (auto c = weak.lock()) redial(*c);
    });
    if (!queued) Failed(MOSQ_ERR_SUCCESS, 0, errors::New("mqtt客户端已关闭"));  // on the loop
  }

  static void OnConnect(mosquitto*, void* obj, int rc, int /*flags*/,
                        const mosquitto_property* props) {
    auto* self = static_cast<Conn*>(obj);
    std::function<void(const errors::Error&)> report;
    {
      std::lock_guard lock(self->mu_);
      self->connack_ = rc;
      self->connackReason_ = ReadString(props, MQTT_PROP_REASON_STRING);
      self->serverReference_ = ReadString(props, MQTT_PROP_SERVER_REFERENCE);
      self->disconnectReason_.clear();
      if (rc != 0) return;  // the read fails next and reports the refusal
      self->phase_ = Phase::kConnected;
      report = std::move(self->connectDone_);
    }
    self->loop_.Cancel(self->connectTimer_);
    self->connectTimer_ = 0;
    // Reported before the attempt's outcome: whoever registers for events after a successful
    // Connect sees only later connections.
    self->sink_.connected();
    {
      std::lock_guard lock(self->mu_);
      self->reported_ = true;
    }
    self->cv_.notify_all();
    if (report) report(errors::Error());
  }

  static void OnMessage(mosquitto*, void* obj, const mosquitto_message* m,
                        const mosquitto_property* props) {
    auto* self = static_cast<Conn*>(obj);
    self->sink_.message(m->topic, m->payload, static_cast<size_t>(m->payloadlen),
                        self->v5_ ? ReadMessageProps(props) : nullptr);
  }

  // A DISCONNECT the broker sent (MQTT 5) says why: kept for the loss that follows. The
  // library also calls here for losses of its own, with its own codes, below 0x80.
  static void OnDisconnect(mosquitto*, void* obj, int rc, const mosquitto_property* props) {
    auto* self = static_cast<Conn*>(obj);
    if (!self->v5_ || rc < 0x80) return;
    std::lock_guard lock(self->mu_);
    self->disconnectReason_ = ReasonText(rc, ReadString(props, MQTT_PROP_REASON_STRING),
                                         ReadString(props, MQTT_PROP_SERVER_REFERENCE));
  }

  // A PUBACK's refusal (MQTT 5 reason codes from 0x80), or none.
  static errors::Error PubackError(int code) {
    if (code < 0x80) return errors::Error();
    return errors::Errorf("publish refused by the broker: %s", ReasonText(code));
  }

  static void OnSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted) {
    auto* self = static_cast<Conn*>(obj);
    std::lock_guard lock(self->mu_);
    std::vector<int> levels(granted, granted + count);
    if (auto it = self->ackWaits_.find(mid); it != self->ackWaits_.end()) {
      // Run once the library has returned, as acknowledgements are.
      self->answered_.emplace_back(std::move(it->second.done), std::move(levels));
      self->ackWaits_.erase(it);
      return;
    }
    // The answer may come before its request's caller is back to wait for it: kept by mid.
    // An answer that comes after its request gave up is never taken: only the last few are
    // kept.
    Ack& ack = self->acks_[mid];
    ack.done = true;
    ack.granted = std::move(levels);
    self->ackOrder_.push_back(mid);
    while (self->ackOrder_.size() > kRecentAcks) {
      if (auto old = self->acks_.find(self->ackOrder_.front());
          old != self->acks_.end() && old->second.done) {
        self->acks_.erase(old);
      }
      self->ackOrder_.pop_front();
    }
  }

  static void OnUnsubscribe(mosquitto*, void* obj, int mid) {
    OnSubscribe(nullptr, obj, mid, 0, nullptr);
  }

  // Every publish ends here, QoS 0 ones as they are written. An acknowledgement that comes
  // before its publisher has registered the publish is kept (the last kRecentPublishes), so
  // that the publisher finds it.
  static void OnPublish(mosquitto*, void* obj, int mid, int reason,
                        const mosquitto_property* /*props*/) {
    auto* self = static_cast<Conn*>(obj);
    PublishDone done;  // an acknowledgement, read by the network thread
    {
      std::lock_guard lock(self->mu_);
      if (auto it = self->inflight_.find(mid); it != self->inflight_.end()) {
        done = std::move(it->second.done);
        self->inflight_.erase(it);
        // Acknowledgements come in order, mostly: what leads the order is done with.
        while (!self->inflightOrder_.empty() &&
               self->inflight_.count(self->inflightOrder_.front().first) == 0) {
          self->inflightOrder_.pop_front();
        }
      } else {
        self->published_[mid] = reason;
        self->published_order_.push_back(mid);
        if (self->published_order_.size() > kRecentPublishes) {
          self->published_.erase(self->published_order_.front());
          self->published_order_.pop_front();
        }
      }
    }
    // Run once the library has returned: it holds its own locks around this callback.
    if (done) self->acked_.emplace_back(std::move(done), reason);
  }

  const std::string uri_;
  const HostPort hp_;
  // The broker's address is numeric: a dial needs no name lookup.
  const bool numeric_ = IsNumeric(hp_.host);
  const MqttOptions options_;
  const bool v5_ = options_.protocol_version == 5;
  EngineSink sink_;
  utils::EventLoop& loop_;
  mosquitto* m_ = nullptr;
  std::atomic<bool> rearmPosted_{false};
  // Network thread only.
  // Acknowledged (with the PUBACK's reason code), to be told once the library has returned.
  std::vector<std::pair<PublishDone, int>> acked_;
  std::vector<std::pair<std::function<void(const errors::Error&, const std::vector<int>&)>,
                        std::vector<int>>>
      answered_;  // subscribe and unsubscribe answers, likewise
  bool detached_ = false;
  int fd_ = -1;
  std::uint32_t events_ = 0;
  std::uint64_t connectTimer_ = 0;
  std::uint64_t reconnectTimer_ = 0;
  std::uint64_t miscTimer_ = 0;
  std::chrono::seconds backoff_{1};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Phase phase_ = Phase::kIdle;  // guarded by mu_
  bool closed_ = false;         // guarded by mu_
  int connack_ = 0;             // guarded by mu_
  // MQTT 5: what the broker's CONNACK and DISCONNECT added to their codes; guarded by mu_.
  std::string connackReason_;
  std::string serverReference_;
  std::string disconnectReason_;
  bool reported_ = false;        // guarded by mu_: the connection's event was delivered
  errors::Error attempt_error_;  // guarded by mu_
  std::function<void(const errors::Error&)> connectDone_;  // guarded by mu_
  std::map<int, Ack> acks_;                                // guarded by mu_
  std::deque<int> ackOrder_;                               // guarded by mu_: acks_ as they came
  // QoS 1 and 2 publishes waiting for their acknowledgement, by message id; `seq` tells a
  // publish from a later one that reuses its id.
  struct InFlight {
    PublishDone done;
    std::uint64_t seq = 0;
    Clock::time_point deadline;
  };
  std::map<int, InFlight> inflight_;  // guarded by mu_
  struct AckWait {
    std::function<void(const errors::Error&, const std::vector<int>&)> done;
    std::uint64_t seq = 0;
  };
  std::map<int, AckWait> ackWaits_;  // guarded by mu_: subscribe and unsubscribe requests
  std::deque<std::pair<int, std::uint64_t>> inflightOrder_;  // guarded by mu_: by deadline
  std::uint64_t publishSeq_ = 0;                             // guarded by mu_
  bool ackTimerArmed_ = false;                               // guarded by mu_
  // Message ids (1 to 65535, reused) of the newest finished publishes.
  static constexpr size_t kRecentPublishes = 4096;
  static constexpr size_t kRecentAcks = 64;
  std::map<int, int> published_;     // guarded by mu_: mid to PUBACK reason code
  std::deque<int> published_order_;  // guarded by mu_
};

class MosquittoEngine : public Engine {
 public:
  explicit MosquittoEngine(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ~MosquittoEngine() override { conn_->Close(); }

  errors::Error Connect(const logger::Context& ctx) override { return conn_->Connect(ctx); }
  void ConnectAsync(std::function<void(const errors::Error&)> done) override {
    conn_->ConnectAsync(std::move(done));
  }
  errors::Error Publish(const logger::Context& ctx, const std::string& topic,
                        std::string_view payload, int qos, bool retained,
                        const MqttProperties* props) override {
    return conn_->Publish(ctx, topic, payload, qos, retained, props);
  }
  void PublishAsync(const logger::Context& ctx, const std::string& topic, std::string_view payload,
                    int qos, bool retained, const MqttProperties* props,
                    PublishDone done) override {
    conn_->PublishAsync(ctx, topic, payload, qos, retained, props, std::move(done));
  }
  errors::Error Subscribe(const logger::Context& ctx,
                          const std::map<std::string, int>& filters) override {
    return conn_->Subscribe(ctx, filters);
  }
  void SubscribeAsync(const std::map<std::string, int>& filters, PublishDone done) override {
    conn_->SubscribeAsync(filters, std::move(done));
  }
  errors::Error Unsubscribe(const logger::Context& ctx, const std::string& filter) override {
    return conn_->Unsubscribe(ctx, filter);
  }
  void UnsubscribeAsync(const std::vector<std::string>& filters, PublishDone done) override {
    conn_->UnsubscribeAsync(filters, std::move(done));
  }
  void Close(std::chrono::milliseconds) override { conn_->Close(); }
  bool IsConnected() const override { return conn_->IsConnected(); }

 private:
  std::shared_ptr<Conn> conn_;
};

}  // namespace

errors::Result<std::unique_ptr<Engine>> NewMosquittoEngine(const std::string& uri,
                                                           const MqttOptions& options,
                                                           EngineSink sink) {
  auto hp = SplitAddress(uri);
  if (!hp.ok()) return hp.error();
  auto conn = std::make_shared<Conn>(uri, *hp, options, std::move(sink));
  if (auto err = conn->Init()) return err;
  return std::unique_ptr<Engine>(std::make_unique<MosquittoEngine>(std::move(conn)));
}

}  // namespace sdk::conn::mq::detail
