#include "sdk/conn/mq/rabbit.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <poll.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "logger/logger.h"
#include "strfmt/printf.h"

namespace sdk::conn::mq {

namespace {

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

struct Delivery {
  std::string routing_key;
  std::string body;
};

// One consumer: its channel and the thread that hands its deliveries over in order.
struct Subscription {
  amqp_channel_t channel = 0;
  int split = 0;
  Handler handler;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Delivery> queue;  // guarded by mu
  bool closed = false;         // guarded by mu: the delivery stream has ended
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
      if (queue.empty()) return;
      Delivery d = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      handler(d.routing_key, SplitN(d.routing_key, '.', split), d.body);
      lock.lock();
    }
  }
};

class RabbitBus : public MQ {
 public:
  explicit RabbitBus(const RabbitMQConfig& config) : config_(config) {}
  ~RabbitBus() override { Close(); }

  errors::Error Open() {
    std::string uri = DNS(config_);
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (amqp_parse_url(uri.data(), &info) != AMQP_STATUS_OK) {
      return errors::New("invalid AMQP URI");
    }
    conn_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    if (socket == nullptr) return errors::New("cannot make a socket");
    const int rc = amqp_socket_open(socket, info.host, info.port);
    if (rc != AMQP_STATUS_OK) return errors::New(amqp_error_string2(rc));
    const char* vhost = info.vhost != nullptr && info.vhost[0] != '\0' ? info.vhost : "/";
    auto reply = amqp_login(conn_, vhost, 0, 131072, kHeartbeatSeconds, AMQP_SASL_METHOD_PLAIN,
                            info.user, info.password);
    if (auto err = ReplyError(reply)) return err;
    open_ = true;
    reader_ = std::thread([this] { Read(); });
    return errors::Error();
  }

  void Close() {
    std::call_once(closed_once_, [this] {
      stop_ = true;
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
      if (conn_ == nullptr) return;
      if (open_) {
        auto reply = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
        if (auto err = ReplyError(reply); err && !broken_) {
          logger::Errorf("rabbitmq close error: %s", err);
        }
      }
      amqp_destroy_connection(conn_);
      conn_ = nullptr;
    });
  }

  // Accepted and ignored: this bus does not reconnect, so there is nothing to tell.
  void Callback(std::shared_ptr<mq::Callback>) override {}

  errors::Error Publish(const logger::Context& ctx, const std::vector<std::string>& parts,
                        std::string_view payload) override {
    const std::string* from_ctx = TextValue(ctx, logger::ContextKey::kExchange);
    if (from_ctx == nullptr && config_.Exchange.empty()) {
      return errors::New("context exchange not found");
    }
    const std::string& exchange = from_ctx != nullptr ? *from_ctx : config_.Exchange;
    const std::string key = Join(parts, ".");
    std::lock_guard lock(mu_);
    if (auto err = Usable()) return err;
    const amqp_channel_t ch = TakeChannel();
    amqp_channel_open(conn_, ch);
    if (auto err = CheckReply()) return err;
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;
    const amqp_bytes_t body{payload.size(), const_cast<char*>(payload.data())};
    const int rc = amqp_basic_publish(conn_, ch, Bytes(exchange), Bytes(key), 0, 0, &props, body);
    errors::Error err;
    if (rc != AMQP_STATUS_OK) err = errors::New(amqp_error_string2(rc));
    // Closing the channel also tells whether the broker refused the message (an exchange
    // that does not exist closes the channel).
    auto reply = amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    }
    if (!err) err = ReplyError(reply);
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) MarkBroken(ReplyError(reply));
    free_.push_back(ch);
    return err;
  }

  errors::Error Consume(const logger::Context& ctx, const std::vector<std::string>& parts,
                        int split, Handler handler) override {
    const std::string* queue = TextValue(ctx, logger::ContextKey::kQueue);
    if (queue == nullptr) return errors::New("context queue not found");
    const std::string* exchange = TextValue(ctx, logger::ContextKey::kExchange);
    if (exchange == nullptr) return errors::New("context exchange not found");
    const std::string key = Join(parts, ".");
    auto sub = std::make_shared<Subscription>();
    sub->split = split;
    sub->handler = std::move(handler);
    std::lock_guard lock(mu_);
    if (auto err = Usable()) return err;
    sub->channel = TakeChannel();
    amqp_channel_open(conn_, sub->channel);
    if (auto err = CheckReply()) return err;
    auto fail = [&](errors::Error err) {
      amqp_channel_close(conn_, sub->channel, AMQP_REPLY_SUCCESS);
      free_.push_back(sub->channel);
      return err;
    };
    // NewQueue: durable, auto-deleting, not exclusive, no arguments.
    amqp_queue_declare(conn_, sub->channel, Bytes(*queue), 0, 1, 0, 1, amqp_empty_table);
    if (auto err = CheckReply()) return fail(err);
    // NewExchange: a durable topic exchange, not auto-deleting, not internal.
    amqp_exchange_declare(conn_, sub->channel, Bytes(*exchange), amqp_cstring_bytes("topic"), 0, 1,
                          0, 0, amqp_empty_table);
    if (auto err = CheckReply()) return fail(err);
    amqp_queue_bind(conn_, sub->channel, Bytes(*queue), Bytes(*exchange), Bytes(key),
                    amqp_empty_table);
    if (auto err = CheckReply()) return fail(err);
    amqp_basic_qos(conn_, sub->channel, 0, 1, 0);
    if (auto err = CheckReply()) return fail(err);
    amqp_basic_consume(conn_, sub->channel, Bytes(*queue), Bytes(key), 0, 1, 0, amqp_empty_table);
    if (auto err = CheckReply()) return fail(err);
    sub->thread = std::thread([sub] { sub->Run(); });
    if (auto old = subs_.find(key); old != subs_.end()) {
      old->second->Close();
      retired_.push_back(old->second);
    }
    subs_[key] = sub;
    return errors::Error();
  }

  errors::Error UnSubscription(const logger::Context&,
                               const std::vector<std::string>& parts) override {
    const std::string tag = Join(parts, ".");
    std::lock_guard lock(mu_);
    if (auto err = Usable()) return err;
    auto it = subs_.find(tag);
    if (it == subs_.end()) return errors::Error();
    amqp_basic_cancel_t cancel{};
    cancel.consumer_tag = Bytes(tag);
    cancel.nowait = 1;  // the broker's reply is not awaited
    auto sub = it->second;
    const int rc = amqp_send_method(conn_, sub->channel, AMQP_BASIC_CANCEL_METHOD, &cancel);
    if (rc != AMQP_STATUS_OK) return errors::New(amqp_error_string2(rc));
    // The delivery stream of this consumer ends here; its channel is closed with it.
    subs_.erase(it);
    sub->Close();
    retired_.push_back(sub);
    amqp_channel_close(conn_, sub->channel, AMQP_REPLY_SUCCESS);
    free_.push_back(sub->channel);
    return errors::Error();
  }

 private:
  static constexpr int kHeartbeatSeconds = 10;

  errors::Error Usable() const {
    if (broken_) return broken_err_;
    return errors::Error();
  }
  errors::Error CheckReply() {
    auto reply = amqp_get_rpc_reply(conn_);
    auto err = ReplyError(reply);
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ||
        (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
         reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD)) {
      MarkBroken(err);
    }
    return err;
  }
  void MarkBroken(const errors::Error& err) {
    if (!broken_) {
      broken_ = true;
      broken_err_ = err;
    }
  }
  amqp_channel_t TakeChannel() {
    if (!free_.empty()) {
      const amqp_channel_t ch = free_.back();
      free_.pop_back();
      return ch;
    }
    return ++last_channel_;
  }

  // Reads deliveries (and keeps heartbeats going) without holding the connection while idle.
  void Read() {
    const int fd = amqp_get_sockfd(conn_);
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 50);
      std::lock_guard lock(mu_);
      if (broken_) continue;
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
          continue;
        }
        MarkBroken(ReplyError(res));
        EndAll();
        break;
      } while (amqp_frames_enqueued(conn_) != 0 || amqp_data_in_buffer(conn_) != 0);
    }
  }

  void Deliver(const amqp_envelope_t& env) {
    auto it = subs_.find(Text(env.consumer_tag));
    if (it == subs_.end()) return;
    it->second->Push({Text(env.routing_key), Text(env.message.body)});
  }

  // A frame that is not a delivery: a channel or the connection closed by the broker.
  void HandleFrame() {
    amqp_frame_t frame;
    timeval zero{0, 0};
    if (amqp_simple_wait_frame_noblock(conn_, &frame, &zero) != AMQP_STATUS_OK) return;
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    if (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      for (auto& [tag, s] : subs_) {
        if (s->channel == frame.channel) s->Close();
      }
    } else if (frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      MarkBroken(errors::New("Exception (320) Reason: \"connection closed by the broker\""));
      EndAll();
    } else if (frame.payload.method.id == AMQP_BASIC_CANCEL_METHOD) {
      auto* m = static_cast<amqp_basic_cancel_t*>(frame.payload.method.decoded);
      if (auto it = subs_.find(Text(m->consumer_tag)); it != subs_.end()) it->second->Close();
    }
  }

  void EndAll() {
    for (auto& [tag, s] : subs_) s->Close();
  }

  const RabbitMQConfig config_;
  amqp_connection_state_t conn_ = nullptr;
  // rabbitmq-c connections are not thread-safe: every use of conn_ holds mu_.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Subscription>> subs_;  // by consumer tag
  std::vector<std::shared_ptr<Subscription>> retired_;         // replaced, joined at Close
  std::vector<amqp_channel_t> free_;                           // closed publish channels
  amqp_channel_t last_channel_ = 0;
  bool open_ = false;
  bool broken_ = false;
  errors::Error broken_err_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::once_flag closed_once_;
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
