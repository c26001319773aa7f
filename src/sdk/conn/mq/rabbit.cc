#include "sdk/conn/mq/rabbit.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "logger/logger.h"
#include "sdk/conn/mq/publish_queue.h"
#include "strfmt/printf.h"
#include "utils/timed_mutex.h"

namespace sdk::conn::mq {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kHeartbeatSeconds = 10;
// Longest wait for the broker when the caller sets no deadline: never wait without limit.
constexpr auto kDefaultLimit = 30s;
// How long closing waits for the broker's answer.
constexpr auto kCloseLimit = 5s;
// Reconnection back-off.
constexpr auto kFirstRetry = 1s;
constexpr auto kLastRetry = 30s;
// The reader gives a writer this long before it takes the socket down under it: a broker
// that stops reading leaves a writer blocked on a full socket, and heartbeats cannot run.
constexpr auto kStallLimit = std::chrono::seconds(2 * kHeartbeatSeconds);
// Deliveries a consumer may hold unacknowledged: its delivery list never holds more.
constexpr std::uint16_t kPrefetch = 1;

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

const std::string* TextValue(const logger::Context& ctx, logger::ContextKey key) {
  const logger::ContextValue* v = ctx.Value(key);
  return v != nullptr ? std::get_if<std::string>(v) : nullptr;
}

amqp_bytes_t Bytes(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string Text(amqp_bytes_t b) {
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

timeval ToTimeval(Clock::duration d) {
  const auto us = std::max<std::int64_t>(
      1000, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// The client's error for a reply, in the form operators know from other AMQP clients.
errors::Error ReplyError(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return errors::Error();
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return errors::New(amqp_error_string2(r.library_error));
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return errors::New(
            strfmt::Sprintf("Exception (%d) Reason: %q", m->reply_code, Text(m->reply_text)));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return errors::New(
            strfmt::Sprintf("Exception (%d) Reason: %q", m->reply_code, Text(m->reply_text)));
      }
      return errors::New("unexpected server reply");
    default:
      return errors::New("no reply");
  }
}

// A reply after which the connection cannot be used: the socket failed, a wait timed out (the
// late reply would be taken for the next one) or the broker closed the connection.
bool ConnectionFailed(const amqp_rpc_reply_t& r) {
  return r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ||
         (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
          r.reply.id == AMQP_CONNECTION_CLOSE_METHOD);
}

struct Delivery {
  std::string routing_key;
  std::string body;
  std::uint64_t generation = 0;  // the connection it came on
  std::uint64_t tag = 0;
};

// One consumer: what re-opens it after a reconnection, and the thread that hands its
// deliveries over in order and acknowledges each once handled.
struct Subscription {
  std::string queue_name;
  std::string exchange;
  std::string key;  // binding key and consumer tag
  int split = 0;
  Handler handler;
  std::function<void(std::uint64_t generation, std::uint64_t tag)> ack;
  // Guarded by the bus's lock:
  amqp_channel_t channel = 0;
  std::uint64_t generation = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Delivery> queue;  // guarded by mu
  bool closed = false;         // guarded by mu: no more deliveries
  std::atomic<bool> finished{false};
  std::thread thread;

  void Push(Delivery d) {
    std::lock_guard lock(mu);
    queue.push_back(std::move(d));
    cv.notify_one();
  }
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_one();
  }
  void Run() {
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [&] { return closed || !queue.empty(); });
      if (queue.empty()) break;
      Delivery d = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      handler(d.routing_key, SplitN(d.routing_key, '.', split), d.body);
      ack(d.generation, d.tag);
      lock.lock();
    }
    finished = true;
  }
};

// One dialled and logged-in connection, or the reason there is none.
errors::Result<amqp_connection_state_t> Dial(const RabbitMQConfig& config) {
  std::string uri = DNS(config);
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(uri.data(), &info) != AMQP_STATUS_OK) return errors::New("invalid AMQP URI");
  amqp_connection_state_t conn = amqp_new_connection();
  auto fail = [&](errors::Error err) {
    amqp_destroy_connection(conn);
    return err;
  };
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (socket == nullptr) return fail(errors::New("cannot make a socket"));
  timeval limit = ToTimeval(kDefaultLimit);
  amqp_set_handshake_timeout(conn, &limit);
  amqp_set_rpc_timeout(conn, &limit);
  const int rc = amqp_socket_open_noblock(socket, info.host, info.port, &limit);
  if (rc != AMQP_STATUS_OK) return fail(errors::New(amqp_error_string2(rc)));
  const char* vhost = info.vhost != nullptr && info.vhost[0] != '\0' ? info.vhost : "/";
  auto reply = amqp_login(conn, vhost, 0, 131072, kHeartbeatSeconds, AMQP_SASL_METHOD_PLAIN,
                          info.user, info.password);
  if (auto err = ReplyError(reply)) return fail(err);
  return conn;
}

class RabbitBus : public MQ {
 public:
  explicit RabbitBus(const RabbitMQConfig& config) : config_(config) {}
  ~RabbitBus() override { Close(); }

  errors::Error Open() {
    auto conn = Dial(config_);
    if (!conn.ok()) return conn.error();
    conn_ = *conn;
    generation_ = 1;
    reader_ = std::thread([this] { Supervise(); });
    return errors::Error();
  }

  void Close() {
    std::call_once(closed_once_, [this] {
      publishQueue_.Stop();
      {
        std::lock_guard lock(stop_mu_);
        stop_ = true;
      }
      stop_cv_.notify_all();
      if (reader_.joinable()) reader_.join();
      std::vector<std::shared_ptr<Subscription>> subs;
      {
        std::lock_guard lock(mu_);
        for (auto& [tag, s] : subs_) subs.push_back(s);
        subs_.clear();
        subs.insert(subs.end(), retired_.begin(), retired_.end());
        retired_.clear();
      }
      for (auto& s : subs) {
        s->Close();
        if (s->thread.joinable()) s->thread.join();
      }
      std::lock_guard lock(mu_);
      if (conn_ == nullptr) return;
      if (!broken_) {
        // Not the time left of whichever call came last.
        timeval limit = ToTimeval(kCloseLimit);
        amqp_set_rpc_timeout(conn_, &limit);
        auto reply = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
        if (auto err = ReplyError(reply)) logger::Errorf("rabbitmq close error: %s", err);
      }
      amqp_destroy_connection(conn_);
      conn_ = nullptr;
    });
  }

  // Accepted and ignored: the bus re-opens its own consumers after a reconnection.
  void Callback(std::shared_ptr<mq::Callback>) override {}

  void PublishAsync(const logger::Context& ctx, const std::vector<std::string>& parts,
                    std::string_view payload, Done done) override {
    publishQueue_.Publish(ctx, parts, payload, std::move(done));
  }

  errors::Error Publish(const logger::Context& ctx, const std::vector<std::string>& parts,
                        std::string_view payload) override {
    const std::string* from_ctx = TextValue(ctx, logger::ContextKey::kExchange);
    if (from_ctx == nullptr && config_.Exchange.empty()) {
      return errors::New("context exchange not found");
    }
    const std::string& exchange = from_ctx != nullptr ? *from_ctx : config_.Exchange;
    const std::string key = Join(parts, ".");
    std::unique_lock lock(mu_, std::defer_lock);
    if (auto err = Acquire(ctx, lock)) return err;
    if (auto err = Usable()) return err;
    const amqp_channel_t ch = TakeChannel();
    amqp_channel_open(conn_, ch);
    if (auto err = CheckReply(ctx)) return err;
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;
    const amqp_bytes_t body{payload.size(), const_cast<char*>(payload.data())};
    const int rc = amqp_basic_publish(conn_, ch, Bytes(exchange), Bytes(key), 0, 0, &props, body);
    errors::Error err;
    if (rc != AMQP_STATUS_OK) {
      err = errors::New(amqp_error_string2(rc));
      MarkBroken(err);
      return err;
    }
    // Closing the channel also tells whether the broker refused the message (an exchange
    // that does not exist closes the channel).
    auto reply = amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    }
    if (ConnectionFailed(reply)) {
      err = TimedOut(reply, ctx) ? logger::ErrDeadlineExceeded() : ReplyError(reply);
      MarkBroken(ReplyError(reply));
      return err;
    }
    free_.push_back(ch);
    return ReplyError(reply);
  }

  errors::Error Consume(const logger::Context& ctx, const std::vector<std::string>& parts,
                        int split, Handler handler) override {
    const std::string* queue = TextValue(ctx, logger::ContextKey::kQueue);
    if (queue == nullptr) return errors::New("context queue not found");
    const std::string* exchange = TextValue(ctx, logger::ContextKey::kExchange);
    if (exchange == nullptr) return errors::New("context exchange not found");
    auto sub = std::make_shared<Subscription>();
    sub->queue_name = *queue;
    sub->exchange = *exchange;
    sub->key = Join(parts, ".");
    sub->split = split;
    sub->handler = std::move(handler);
    sub->ack = [this, raw = sub.get()](std::uint64_t generation, std::uint64_t tag) {
      Ack(*raw, generation, tag);
    };
    std::unique_lock lock(mu_, std::defer_lock);
    if (auto err = Acquire(ctx, lock)) return err;
    if (auto err = Usable()) return err;
    ReapLocked();
    if (auto err = OpenConsumer(ctx, *sub)) return err;
    sub->thread = std::thread([sub] { sub->Run(); });
    if (auto old = subs_.find(sub->key); old != subs_.end()) Retire(old->second);
    subs_[sub->key] = sub;
    return errors::Error();
  }

  errors::Error UnSubscription(const logger::Context& ctx,
                               const std::vector<std::string>& parts) override {
    const std::string tag = Join(parts, ".");
    std::unique_lock lock(mu_, std::defer_lock);
    if (auto err = Acquire(ctx, lock)) return err;
    auto it = subs_.find(tag);
    if (it == subs_.end()) return Usable();
    auto sub = it->second;
    subs_.erase(it);
    Retire(sub);
    // While the connection is down there is no consumer to cancel: it is simply not re-opened.
    if (broken_ || sub->generation != generation_) return errors::Error();
    amqp_basic_cancel_t cancel{};
    cancel.consumer_tag = Bytes(tag);
    cancel.nowait = 1;  // the broker's reply is not awaited
    const int rc = amqp_send_method(conn_, sub->channel, AMQP_BASIC_CANCEL_METHOD, &cancel);
    if (rc != AMQP_STATUS_OK) {
      auto err = errors::New(amqp_error_string2(rc));
      MarkBroken(err);
      return err;
    }
    // The delivery stream of this consumer ends here; its channel is closed with it.
    SetRpcTimeout(ctx);
    auto reply = amqp_channel_close(conn_, sub->channel, AMQP_REPLY_SUCCESS);
    if (ConnectionFailed(reply)) {
      MarkBroken(ReplyError(reply));
    } else {
      free_.push_back(sub->channel);
    }
    return errors::Error();
  }

 private:
  // Takes the connection's lock, no longer than the caller's deadline allows.
  errors::Error Acquire(const logger::Context& ctx, std::unique_lock<utils::TimedMutex>& lock) {
    const auto limit = ctx.Deadline().value_or(Clock::now() + kDefaultLimit);
    if (!lock.try_lock_until(limit)) return logger::ErrDeadlineExceeded();
    if (ctx.Done()) {
      lock.unlock();
      return ctx.Err();
    }
    if (conn_ != nullptr) SetRpcTimeout(ctx);
    return errors::Error();
  }

  void SetRpcTimeout(const logger::Context& ctx) {
    const auto limit = ctx.Deadline().value_or(Clock::now() + kDefaultLimit);
    timeval t = ToTimeval(limit - Clock::now());
    amqp_set_rpc_timeout(conn_, &t);
  }

  static bool TimedOut(const amqp_rpc_reply_t& r, const logger::Context& ctx) {
    return r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
           r.library_error == AMQP_STATUS_TIMEOUT && ctx.Deadline().has_value();
  }

  errors::Error Usable() const {
    if (broken_) return errors::Errorf("rabbitmq connection lost, reconnecting: %v", broken_err_);
    return errors::Error();
  }

  errors::Error CheckReply(const logger::Context& ctx) {
    auto reply = amqp_get_rpc_reply(conn_);
    auto err = ReplyError(reply);
    if (ConnectionFailed(reply)) {
      MarkBroken(err);
      if (TimedOut(reply, ctx)) return logger::ErrDeadlineExceeded();
    }
    return err;
  }

  // Logged once per loss; the supervisor reconnects.
  void MarkBroken(const errors::Error& err) {
    if (broken_) return;
    broken_ = true;
    broken_err_ = err;
    logger::Errorf("rabbitmq connection lost: %s", err);
    stop_cv_.notify_all();
  }

  amqp_channel_t TakeChannel() {
    if (!free_.empty()) {
      const amqp_channel_t ch = free_.back();
      free_.pop_back();
      return ch;
    }
    return ++last_channel_;
  }

  // Declares, binds and starts the consumer of `sub` on the current connection.
  errors::Error OpenConsumer(const logger::Context& ctx, Subscription& sub) {
    const amqp_channel_t ch = TakeChannel();
    amqp_channel_open(conn_, ch);
    if (auto err = CheckReply(ctx)) return err;
    auto fail = [&](errors::Error err) {
      if (!broken_) {
        auto reply = amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
        if (ConnectionFailed(reply)) MarkBroken(ReplyError(reply));
      }
      if (!broken_) free_.push_back(ch);
      return err;
    };
    // NewQueue: durable, auto-deleting, not exclusive, no arguments.
    amqp_queue_declare(conn_, ch, Bytes(sub.queue_name), 0, 1, 0, 1, amqp_empty_table);
    if (auto err = CheckReply(ctx)) return fail(err);
    // NewExchange: a durable topic exchange, not auto-deleting, not internal.
    amqp_exchange_declare(conn_, ch, Bytes(sub.exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                          amqp_empty_table);
    if (auto err = CheckReply(ctx)) return fail(err);
    amqp_queue_bind(conn_, ch, Bytes(sub.queue_name), Bytes(sub.exchange), Bytes(sub.key),
                    amqp_empty_table);
    if (auto err = CheckReply(ctx)) return fail(err);
    // Acknowledged once handled, so that the prefetch bounds what waits in the delivery list.
    amqp_basic_qos(conn_, ch, 0, kPrefetch, 0);
    if (auto err = CheckReply(ctx)) return fail(err);
    amqp_basic_consume(conn_, ch, Bytes(sub.queue_name), Bytes(sub.key), 0, 0, 0, amqp_empty_table);
    if (auto err = CheckReply(ctx)) return fail(err);
    sub.channel = ch;
    sub.generation = generation_;
    return errors::Error();
  }

  void Ack(Subscription& sub, std::uint64_t generation, std::uint64_t tag) {
    std::lock_guard lock(mu_);
    // A delivery of a lost connection is redelivered by the broker, not acknowledged.
    if (broken_ || generation != generation_ || sub.generation != generation) return;
    const int rc = amqp_basic_ack(conn_, sub.channel, tag, 0);
    if (rc != AMQP_STATUS_OK) MarkBroken(errors::New(amqp_error_string2(rc)));
  }

  void Retire(const std::shared_ptr<Subscription>& sub) {
    sub->Close();
    retired_.push_back(sub);
  }

  // Joins the delivery threads that have ended.
  void ReapLocked() {
    auto done = std::partition(retired_.begin(), retired_.end(),
                               [](const auto& s) { return !s->finished.load(); });
    for (auto it = done; it != retired_.end(); ++it) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
    }
    retired_.erase(done, retired_.end());
  }

  bool Stopping() {
    std::lock_guard lock(stop_mu_);
    return stop_;
  }

  // Reads deliveries and keeps heartbeats going without holding the connection while idle;
  // reconnects after a loss.
  void Supervise() {
    while (!Stopping()) {
      bool broken = false;
      int fd = -1;
      {
        std::lock_guard lock(mu_);
        broken = broken_;
        fd = conn_ != nullptr ? amqp_get_sockfd(conn_) : -1;
      }
      if (broken) {
        Reconnect();
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 50);
      std::unique_lock lock(mu_, std::defer_lock);
      if (!lock.try_lock_for(kStallLimit)) {
        // A writer is stuck on a broker that stopped reading: fail its write.
        shutdown(fd, SHUT_RDWR);
        lock.lock();
      }
      ReapLocked();
      if (!broken_) ReadLocked();
    }
  }

  void ReadLocked() {
    do {
      amqp_envelope_t env;
      amqp_maybe_release_buffers(conn_);
      timeval zero{0, 0};
      auto res = amqp_consume_message(conn_, &env, &zero, 0);
      if (res.reply_type == AMQP_RESPONSE_NORMAL) {
        Deliver(env);
        amqp_destroy_envelope(&env);
        continue;
      }
      if (res.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
          res.library_error == AMQP_STATUS_TIMEOUT) {
        break;
      }
      if (res.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
          res.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        HandleFrame();
        if (broken_) break;
        continue;
      }
      MarkBroken(ReplyError(res));
      break;
    } while (amqp_frames_enqueued(conn_) != 0 || amqp_data_in_buffer(conn_) != 0);
  }

  void Deliver(const amqp_envelope_t& env) {
    auto it = subs_.find(Text(env.consumer_tag));
    if (it == subs_.end()) return;
    it->second->Push(
        {Text(env.routing_key), Text(env.message.body), generation_, env.delivery_tag});
  }

  // A frame that is not a delivery: a channel or the connection closed by the broker, or a
  // consumer cancelled by it (its queue was deleted).
  void HandleFrame() {
    amqp_frame_t frame;
    timeval zero{0, 0};
    if (amqp_simple_wait_frame_noblock(conn_, &frame, &zero) != AMQP_STATUS_OK) return;
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    if (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      for (auto it = subs_.begin(); it != subs_.end();) {
        if (it->second->channel == frame.channel) {
          Retire(it->second);
          it = subs_.erase(it);
        } else {
          ++it;
        }
      }
    } else if (frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
      const auto reason =
          strfmt::Sprintf("Exception (%d) Reason: %q", m->reply_code, Text(m->reply_text));
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      MarkBroken(errors::New(reason));
    } else if (frame.payload.method.id == AMQP_BASIC_CANCEL_METHOD) {
      auto* m = static_cast<amqp_basic_cancel_t*>(frame.payload.method.decoded);
      if (auto it = subs_.find(Text(m->consumer_tag)); it != subs_.end()) {
        Retire(it->second);
        subs_.erase(it);
      }
    }
  }

  // Dials again with capped exponential back-off until it succeeds or the bus closes, then
  // re-opens the live consumers. Publishes fail at once meanwhile.
  void Reconnect() {
    {
      std::lock_guard lock(mu_);
      if (conn_ != nullptr) {
        amqp_destroy_connection(conn_);
        conn_ = nullptr;
      }
    }
    auto delay = std::chrono::duration_cast<Clock::duration>(kFirstRetry);
    while (true) {
      {
        std::unique_lock lock(stop_mu_);
        if (stop_cv_.wait_for(lock, delay, [&] { return stop_; })) return;
      }
      delay = std::min<Clock::duration>(delay * 2, kLastRetry);
      auto conn = Dial(config_);
      if (!conn.ok()) {
        logger::Debugf("rabbitmq reconnect failed: %s", conn.error());
        continue;
      }
      std::lock_guard lock(mu_);
      conn_ = *conn;
      ++generation_;
      last_channel_ = 0;
      free_.clear();
      broken_ = false;
      const auto ctx = logger::Context().WithTimeout(kDefaultLimit);
      for (auto it = subs_.begin(); it != subs_.end() && !broken_;) {
        if (auto err = OpenConsumer(ctx, *it->second); err && !broken_) {
          logger::Errorf("rabbitmq consumer %s not re-opened: %s", it->first, err);
          Retire(it->second);
          it = subs_.erase(it);
        } else {
          ++it;
        }
      }
      if (broken_) {
        amqp_destroy_connection(conn_);
        conn_ = nullptr;
        continue;
      }
      logger::Infof("rabbitmq reconnected");
      return;
    }
  }

  const RabbitMQConfig config_;
  // rabbitmq-c connections are not thread-safe: every use of conn_ holds mu_.
  utils::TimedMutex mu_;
  amqp_connection_state_t conn_ = nullptr;
  std::uint64_t generation_ = 0;                               // counts connections
  std::map<std::string, std::shared_ptr<Subscription>> subs_;  // live, by consumer tag
  std::vector<std::shared_ptr<Subscription>> retired_;         // closed, joined once ended
  std::vector<amqp_channel_t> free_;                           // closed publish channels
  amqp_channel_t last_channel_ = 0;
  bool broken_ = false;
  errors::Error broken_err_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;  // guarded by stop_mu_
  std::thread reader_;
  std::once_flag closed_once_;
  // Publishes handed over by the network threads; declared last, so that it ends first.
  PublishQueue publishQueue_{
      [this](const logger::Context& ctx, const std::vector<std::string>& parts,
             std::string_view payload) { return Publish(ctx, parts, payload); }};
};

}  // namespace

std::string DNS(const RabbitMQConfig& config) {
  return strfmt::Sprintf("amqp://%s:%s@%s:%d/%s", PercentEncode(config.Username),
                         PercentEncode(config.Password), config.Host, config.Port,
                         PercentEncode(config.VHost));
}

logger::Context WithExchange(const logger::Context& ctx, std::string exchange) {
  return ctx.WithValue(logger::ContextKey::kExchange, std::move(exchange));
}

logger::Context WithQueue(const logger::Context& ctx, std::string queue) {
  return ctx.WithValue(logger::ContextKey::kQueue, std::move(queue));
}

errors::Result<Bus> NewRabbitClient(const RabbitMQConfig& config) {
  auto bus = std::make_unique<RabbitBus>(config);
  if (auto err = bus->Open()) return errors::Errorf("创建AMQP客户端错误: %+v", err);
  RabbitBus* raw = bus.get();
  return Bus{std::move(bus), [raw] { raw->Close(); }};
}

}  // namespace sdk::conn::mq
