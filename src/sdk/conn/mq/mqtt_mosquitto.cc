// The libmosquitto engine of MqttClient: TCP and TLS addresses.
//
// Each connection has one network thread of its own that reads, keeps the connection alive
// and reconnects; message and connection callbacks run on it. Publishes are written to the
// socket by the caller's thread, so a QoS 0 publish is complete when the call returns, with
// no hand-over to another thread. The network thread runs its own poll over the socket and an
// event of ours rather than the library's loop: the library's loop is woken by every publish
// of another thread, a wake-up per message that this connection does not need.

#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "sdk/conn/mq/mqtt_engine.h"
#include "sdk/conn/mq/refused.h"
#include "strfmt/printf.h"
#include "utils/fd_limit.h"

namespace sdk::conn::mq::detail {
namespace {

using Clock = std::chrono::steady_clock;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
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

class MosquittoEngine : public Engine {
 public:
  MosquittoEngine(std::string uri, HostPort hp, const MqttOptions& o, EngineSink sink)
      : uri_(std::move(uri)), hp_(std::move(hp)), options_(o), sink_(std::move(sink)) {}

  errors::Error Init() {
    InitLibrary();
    m_ = mosquitto_new(nullptr, options_.clean_session, this);
    if (m_ == nullptr) return errors::Errorf("mosquitto_new: %s", std::strerror(errno));
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION,
                         options_.protocol_version == 3 ? MQTT_PROTOCOL_V31 : MQTT_PROTOCOL_V311);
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
    mosquitto_connect_callback_set(m_, &OnConnect);
    mosquitto_message_callback_set(m_, &OnMessage);
    mosquitto_subscribe_callback_set(m_, &OnSubscribe);
    mosquitto_unsubscribe_callback_set(m_, &OnUnsubscribe);
    mosquitto_publish_callback_set(m_, &OnPublish);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) return errors::Errorf("eventfd: %s", std::strerror(errno));
    net_ = std::thread([this] { Loop(); });
    pthread_setname_np(net_.native_handle(), "mqtt-net");
    return errors::Error();
  }

  ~MosquittoEngine() override {
    Close(std::chrono::milliseconds(250));
    if (m_ != nullptr) mosquitto_destroy(m_);
    if (wake_ >= 0) close(wake_);
  }

  // Never calls into the library while holding mu_: the library calls back into mu_ from
  // under its own locks.
  errors::Error Connect(const logger::Context& ctx) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return errors::New("mqtt客户端已关闭");
      if (phase_ == Phase::kConnected) return errors::Error();
      if (phase_ != Phase::kIdle) return errors::New("mqtt客户端正在连接");
    }
    // The network thread is idle until the phase changes: the dial starts here.
    const int rc = mosquitto_connect_async(m_, hp_.host.c_str(), hp_.port,
                                           static_cast<int>(options_.keep_alive.count()));
    const int saved = errno;
    if (rc != MOSQ_ERR_SUCCESS) return Dial(MosqError(rc, saved));
    std::unique_lock lock(mu_);
    phase_ = Phase::kConnecting;
    attempt_error_ = errors::Error();
    connack_ = 0;
    reported_ = false;
    cv_.notify_all();
    const auto limit = Clock::now() + options_.connect_timeout;
    bool done = WaitSliced(ctx, limit, [&](std::chrono::milliseconds d) {
      return cv_.wait_for(lock, d, [&] {
        return (phase_ != Phase::kConnecting && (phase_ != Phase::kConnected || reported_)) ||
               closed_;
      });
    });
    if (closed_) return errors::New("mqtt客户端已关闭");
    if (!done) {
      phase_ = Phase::kIdle;
      lock.unlock();
      mosquitto_disconnect(m_);
      return ctx.Done() ? ctx.Err() : errors::New("network Error : i/o timeout");
    }
    if (phase_ == Phase::kConnected) return errors::Error();
    return attempt_error_;
  }

  // QoS 0: done once handed to the library. QoS 1 and 2: done at the broker's acknowledgement.
  errors::Error Publish(const logger::Context& ctx, const std::string& topic,
                        std::string_view payload, int qos, bool retained) override {
    int mid = 0;
    int rc = mosquitto_publish(m_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), qos, retained);
    if (rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_INVAL ||
        rc == MOSQ_ERR_MALFORMED_UTF8) {
      return Refused(mosquitto_strerror(rc));  // the same record would fail again
    }
    if (rc != MOSQ_ERR_SUCCESS) return MosqError(rc, errno);
    // A full socket left part of it queued: the network thread writes the rest.
    if (mosquitto_want_write(m_)) Wake();
    if (qos == 0) return errors::Error();
    std::unique_lock lock(mu_);
    const auto limit = ctx.Deadline().value_or(Clock::now() + std::chrono::seconds(30));
    WaitSliced(ctx, limit, [&](std::chrono::milliseconds d) {
      return cv_.wait_for(lock, d, [&] {
        return published_.count(mid) != 0 || closed_ || phase_ != Phase::kConnected;
      });
    });
    if (published_.erase(mid) != 0) return errors::Error();
    if (closed_ || phase_ != Phase::kConnected) return errors::New("connection lost");
    return ctx.Done() ? ctx.Err() : errors::New("no answer from the broker");
  }

  errors::Error Subscribe(const logger::Context& ctx,
                          const std::map<std::string, int>& filters) override {
    std::map<int, std::vector<const char*>> by_qos;
    for (const auto& [filter, q] : filters) by_qos[q].push_back(filter.c_str());
    for (const auto& [qos, topics] : by_qos) {
      int mid = 0;
      int rc =
          mosquitto_subscribe_multiple(m_, &mid, static_cast<int>(topics.size()),
                                       const_cast<char* const*>(topics.data()), qos, 0, nullptr);
      if (rc != MOSQ_ERR_SUCCESS) return MosqError(rc, errno);
      std::unique_lock lock(mu_);
      auto err = AwaitAck(ctx, lock, mid);
      std::vector<int> granted = std::move(acks_[mid].granted);
      acks_.erase(mid);
      if (err) return err;
      for (int g : granted) {
        if (g >= 0x80 || g < 0) return errors::New("subscription refused by the broker");
      }
    }
    return errors::Error();
  }

  errors::Error Unsubscribe(const logger::Context& ctx, const std::string& filter) override {
    int mid = 0;
    int rc = mosquitto_unsubscribe(m_, &mid, filter.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return MosqError(rc, errno);
    std::unique_lock lock(mu_);
    auto err = AwaitAck(ctx, lock, mid);
    acks_.erase(mid);
    return err;
  }

  void Close(std::chrono::milliseconds) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
    mosquitto_disconnect(m_);
    Wake();
    if (net_.joinable()) net_.join();
  }

  bool IsConnected() const override {
    std::lock_guard lock(mu_);
    return phase_ == Phase::kConnected;
  }

 private:
  enum class Phase { kIdle, kConnecting, kConnected, kReconnecting };
  struct Ack {
    bool done = false;
    std::vector<int> granted;
  };

  errors::Error Dial(const errors::Error& err) const {
    return errors::Errorf("network Error : dial tcp %s:%d: connect: %s", hp_.host, hp_.port, err);
  }

  errors::Error AwaitAck(const logger::Context& ctx, std::unique_lock<std::mutex>& lock, int mid) {
    const auto limit = Clock::now() + std::chrono::seconds(30);
    bool done = WaitSliced(ctx, limit, [&](std::chrono::milliseconds d) {
      return cv_.wait_for(
          lock, d, [&] { return acks_[mid].done || closed_ || phase_ != Phase::kConnected; });
    });
    if (acks_[mid].done) return errors::Error();
    if (closed_ || phase_ != Phase::kConnected) return errors::New("connection lost");
    if (!done) return ctx.Done() ? ctx.Err() : errors::New("no answer from the broker");
    return errors::Error();
  }

  void Wake() {
    const std::uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
      // Already signalled (the counter is full): the thread wakes anyway.
    }
  }

  // One round of network work: wait for the socket or a wake-up, read, write, keep alive.
  int Step() {
    const int fd = mosquitto_socket(m_);
    if (fd < 0) return MOSQ_ERR_NO_CONN;
    pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (mosquitto_want_write(m_) ? POLLOUT : 0)), 0},
                     {wake_, POLLIN, 0}};
    const int n = poll(fds, 2, 1000);
    if (n < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      if (read(wake_, &count, sizeof count) < 0) {
        // Raced with another read: nothing to drain.
      }
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      if (int rc = mosquitto_loop_read(m_, 64); rc != MOSQ_ERR_SUCCESS) return rc;
    }
    if ((fds[0].revents & POLLOUT) || mosquitto_want_write(m_)) {
      if (int rc = mosquitto_loop_write(m_, 64); rc != MOSQ_ERR_SUCCESS) return rc;
    }
    return mosquitto_loop_misc(m_);
  }

  void Loop() {
    auto backoff = std::chrono::seconds(1);
    while (true) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || phase_ != Phase::kIdle; });
        if (closed_) return;
      }
      const int rc = Step();
      const int saved = errno;
      if (rc == MOSQ_ERR_SUCCESS) continue;
      std::unique_lock lock(mu_);
      if (closed_) return;
      if (phase_ == Phase::kConnecting) {
        // The attempt failed: its caller decides whether to try again.
        if (connack_ != 0 && ConnackText(connack_) != nullptr) {
          attempt_error_ = errors::New(ConnackText(connack_));
        } else if (rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
          attempt_error_ = Dial(MosqError(rc, saved));
        } else {
          attempt_error_ = MosqError(rc, saved);
        }
        phase_ = Phase::kIdle;
        lock.unlock();
        mosquitto_disconnect(m_);
        cv_.notify_all();
        continue;
      }
      if (phase_ == Phase::kConnected) {
        phase_ = Phase::kReconnecting;
        backoff = std::chrono::seconds(1);
        cv_.notify_all();
        lock.unlock();
        sink_.lost(MosqError(rc, saved));
        lock.lock();
        if (!options_.auto_reconnect) {
          phase_ = Phase::kIdle;
          continue;
        }
      }
      if (phase_ == Phase::kIdle) continue;  // a connection given up by Connect
      // Reconnecting: wait, then dial again without blocking this thread on the dial.
      cv_.wait_for(lock, backoff, [&] { return closed_; });
      if (closed_) return;
      backoff = std::min<std::chrono::seconds>(backoff * 2, std::chrono::minutes(10));
      lock.unlock();
      mosquitto_reconnect_async(m_);
    }
  }

  static void OnConnect(mosquitto*, void* obj, int rc) {
    auto* self = static_cast<MosquittoEngine*>(obj);
    {
      std::lock_guard lock(self->mu_);
      self->connack_ = rc;
      if (rc != 0) return;  // the loop reports the refusal
      self->phase_ = Phase::kConnected;
    }
    // Reported before Connect returns: whoever registers for events after a successful
    // Connect sees only later connections.
    self->sink_.connected();
    {
      std::lock_guard lock(self->mu_);
      self->reported_ = true;
    }
    self->cv_.notify_all();
  }

  static void OnMessage(mosquitto*, void* obj, const mosquitto_message* m) {
    auto* self = static_cast<MosquittoEngine*>(obj);
    self->sink_.message(m->topic, m->payload, static_cast<size_t>(m->payloadlen));
  }

  static void OnSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted) {
    auto* self = static_cast<MosquittoEngine*>(obj);
    {
      // The answer may come before its request's caller is back to wait for it: kept by mid.
      std::lock_guard lock(self->mu_);
      Ack& ack = self->acks_[mid];
      ack.done = true;
      ack.granted.assign(granted, granted + count);
    }
    self->cv_.notify_all();
  }

  static void OnUnsubscribe(mosquitto*, void* obj, int mid) {
    OnSubscribe(nullptr, obj, mid, 0, nullptr);
  }

  // Every publish ends here, QoS 0 ones as they are written: the last kRecentPublishes are
  // kept, so that an acknowledgement that comes before its publisher waits for it is found.
  static void OnPublish(mosquitto*, void* obj, int mid) {
    auto* self = static_cast<MosquittoEngine*>(obj);
    {
      std::lock_guard lock(self->mu_);
      self->published_.insert(mid);
      self->published_order_.push_back(mid);
      if (self->published_order_.size() > kRecentPublishes) {
        self->published_.erase(self->published_order_.front());
        self->published_order_.pop_front();
      }
    }
    self->cv_.notify_all();
  }

  const std::string uri_;
  const HostPort hp_;
  const MqttOptions options_;
  EngineSink sink_;
  mosquitto* m_ = nullptr;
  int wake_ = -1;  // eventfd that wakes the network thread
  std::thread net_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Phase phase_ = Phase::kIdle;   // guarded by mu_
  bool closed_ = false;          // guarded by mu_
  int connack_ = 0;              // guarded by mu_
  bool reported_ = false;        // guarded by mu_: the connection's event was delivered
  errors::Error attempt_error_;  // guarded by mu_
  std::map<int, Ack> acks_;      // guarded by mu_
  // Message ids (1 to 65535, reused) of the newest finished publishes.
  static constexpr size_t kRecentPublishes = 4096;
  std::set<int> published_;          // guarded by mu_
  std::deque<int> published_order_;  // guarded by mu_
};

}  // namespace

errors::Result<std::unique_ptr<Engine>> NewMosquittoEngine(const std::string& uri,
                                                           const MqttOptions& options,
                                                           EngineSink sink) {
  auto hp = SplitAddress(uri);
  if (!hp.ok()) return hp.error();
  auto engine = std::make_unique<MosquittoEngine>(uri, *hp, options, std::move(sink));
  if (auto err = engine->Init()) return err;
  return std::unique_ptr<Engine>(std::move(engine));
}

}  // namespace sdk::conn::mq::detail
