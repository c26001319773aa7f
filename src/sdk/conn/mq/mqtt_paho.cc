// The Paho engine of MqttClient: WebSocket addresses (ws, wss).

#include <mqtt/async_client.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "logger/no_wait.h"
#include "sdk/conn/mq/dials.h"
#include "sdk/conn/mq/mqtt_engine.h"
#include "utils/ctx_wait.h"
#include "utils/event_loop.h"

namespace sdk::conn::mq::detail {
namespace {

errors::Error FromException(const std::exception& e) {
  return errors::New(e.what());
}

// The completion of one action of the library's (a connect, publish, subscribe).
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void Tell() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
};

// Tells an action's outcome (null token: success) and ends itself: for actions the library
// completes once (publish, subscribe, unsubscribe). The library keeps a reference to it until
// then.
class OnceListener : public mqtt::iaction_listener {
 public:
  using Tell = std::function<void(const mqtt::token* failed)>;
  explicit OnceListener(Tell tell) : tell_(std::move(tell)) {}
  void on_success(const mqtt::token&) override { Done(nullptr); }
  void on_failure(const mqtt::token& t) override { Done(&t); }

 private:
  void Done(const mqtt::token* failed) {
    tell_(failed);
    delete this;
  }
  Tell tell_;
};

// The connects' listener: the library may tell a connect's success twice (its completion and its
// connected handler), and an abandoned connect's outcome late, so this one lives as long as the
// client and tells only the connect under way, known by the context it was started with.
class ConnectListener : public mqtt::iaction_listener {
 public:
  // The context to start the next connect with.
  void* Arm(std::shared_ptr<Outcome> outcome) {
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
    // An opaque tag for the library to hand back, never dereferenced.
    return reinterpret_cast<void*>(++armed_);  // NOLINT(performance-no-int-to-ptr)
  }
  void on_success(const mqtt::token& t) override { Tell(t); }
  void on_failure(const mqtt::token& t) override { Tell(t); }

 private:
  void Tell(const mqtt::token& t) {
    std::shared_ptr<Outcome> outcome;
    {
      std::lock_guard lock(mu_);
      if (reinterpret_cast<std::uintptr_t>(t.get_user_context()) == armed_) outcome = outcome_;
    }
    if (outcome) outcome->Tell();
  }
  std::mutex mu_;
  std::shared_ptr<Outcome> outcome_;  // guarded by mu_
  std::uintptr_t armed_ = 0;          // guarded by mu_
};

// Waits for the action `token` tracks, whose listener tells `outcome`: woken by the completion
// or by the caller's context, whichever comes first (the library's tokens cannot be woken by a
// cancelled caller). The token, complete by then, gives the outcome: the library's error is
// thrown as its own wait would.
errors::Error Await(const logger::Context& ctx, const std::shared_ptr<Outcome>& outcome,
                    const mqtt::token_ptr& token) {
  {
    std::unique_lock lock(outcome->mu);
    if (!utils::WaitUntil(ctx, outcome->cv, lock, std::chrono::steady_clock::time_point::max(),
                          [&] { return outcome->done; })) {
      return ctx.Err() ? ctx.Err() : logger::ErrDeadlineExceeded();
    }
  }
  token->wait();
  return errors::Error();
}

// Starts an action that completes once with a listener of its own, and waits for it.
errors::Error AwaitOnce(const logger::Context& ctx,
                        const std::function<mqtt::token_ptr(mqtt::iaction_listener&)>& start,
                        mqtt::token_ptr* out = nullptr) {
  auto outcome = std::make_shared<Outcome>();
  auto* listener = new OnceListener([outcome](const mqtt::token*) { outcome->Tell(); });
  mqtt::token_ptr token;
  try {
    token = start(*listener);
  } catch (...) {
    delete listener;  // never started: never told
    throw;
  }
  if (out != nullptr) *out = token;
  return Await(ctx, outcome, token);
}

int Version(const MqttOptions& o) {
  if (o.protocol_version == 5) return MQTTVERSION_5;
  return o.protocol_version == 3 ? MQTTVERSION_3_1 : MQTTVERSION_3_1_1;
}

// A received message's properties as the driver keeps them; null when it has none it reads.
MessageProps ReadMessageProps(const mqtt::properties& in) {
  if (in.empty()) return nullptr;
  auto out = std::make_shared<MqttProperties>();
  using P = mqtt::property;
  for (size_t i = 0, n = in.count(P::USER_PROPERTY); i < n; ++i) {
    auto [name, value] = mqtt::get<mqtt::string_pair>(in, P::USER_PROPERTY, i);
    out->user.emplace_back(std::move(name), std::move(value));
  }
  if (in.contains(P::CONTENT_TYPE)) out->content_type = mqtt::get<std::string>(in, P::CONTENT_TYPE);
  if (in.contains(P::RESPONSE_TOPIC)) {
    out->response_topic = mqtt::get<std::string>(in, P::RESPONSE_TOPIC);
  }
  if (in.contains(P::CORRELATION_DATA)) {
    out->correlation_data = mqtt::get<std::string>(in, P::CORRELATION_DATA);
  }
  if (in.contains(P::PAYLOAD_FORMAT_INDICATOR)) {
    out->payload_format = mqtt::get<std::uint8_t>(in, P::PAYLOAD_FORMAT_INDICATOR);
  }
  if (in.contains(P::MESSAGE_EXPIRY_INTERVAL)) {
    out->message_expiry = mqtt::get<std::uint32_t>(in, P::MESSAGE_EXPIRY_INTERVAL);
  }
  for (size_t i = 0, n = in.count(P::SUBSCRIPTION_IDENTIFIER); i < n; ++i) {
    out->subscription_ids.push_back(mqtt::get<std::uint32_t>(in, P::SUBSCRIPTION_IDENTIFIER, i));
  }
  if (out->Empty()) return nullptr;
  return out;
}

mqtt::properties WriteMessageProps(const MqttProperties& in) {
  using P = mqtt::property;
  mqtt::properties out;
  if (in.payload_format) {
    out.add({P::PAYLOAD_FORMAT_INDICATOR, static_cast<std::uint8_t>(*in.payload_format)});
  }
  // The library takes four-byte values as signed and sends their bits.
  if (in.message_expiry) {
    out.add({P::MESSAGE_EXPIRY_INTERVAL, static_cast<std::int32_t>(*in.message_expiry)});
  }
  if (in.content_type) out.add({P::CONTENT_TYPE, *in.content_type});
  if (in.response_topic) out.add({P::RESPONSE_TOPIC, *in.response_topic});
  if (in.correlation_data) {
    out.add({P::CORRELATION_DATA, mqtt::binary(*in.correlation_data)});
  }
  for (const auto& [name, value] : in.user) out.add({P::USER_PROPERTY, name, value});
  return out;
}

// The library's callbacks reach the sink only through here: Close shuts it and waits for a
// callback under way, so that no handler of the owner runs once Close has returned. A callback
// that closes its own engine does not wait for itself.
class SinkGate {
 public:
  template <class F>
  void Run(F&& f) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      ++running_;
    }
    const SinkGate* const outer = std::exchange(inside_, this);
    f();
    inside_ = outer;
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    cv_.notify_all();
  }
  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    const int own = inside_ == this ? 1 : 0;
    if (running_ <= own) return;
    // A callback only hands its work on: the wait is as short as that.
    logger::CheckMayWait("the WebSocket engine's callbacks");
    cv_.wait(lock, [&] { return running_ <= own; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;      // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  static thread_local const SinkGate* inside_;
};

thread_local const SinkGate* SinkGate::inside_ = nullptr;

class PahoEngine : public Engine {
 public:
  PahoEngine(const std::string& uri, const MqttOptions& o, EngineSink sink)
      : sink_(std::move(sink)),
        v5_(o.protocol_version == 5),
        client_(uri, o.client_id, mqtt::create_options(Version(o), o.max_buffered)) {
    connect_opts_.set_mqtt_version(Version(o));  // no fall-back from 3.1.1 to 3.1
    if (v5_) {
      connect_opts_.set_clean_start(o.clean_session);
      if (!o.clean_session) {
        connect_opts_.set_properties(
            mqtt::properties{{mqtt::property::SESSION_EXPIRY_INTERVAL,
                              static_cast<std::int32_t>(o.session_expiry.count())}});
      }
    } else {
      connect_opts_.set_clean_session(o.clean_session);
    }
    connect_opts_.set_automatic_reconnect(o.auto_reconnect);
    if (o.auto_reconnect) {
      connect_opts_.set_automatic_reconnect(std::chrono::seconds(1), std::chrono::minutes(10));
    }
    if (!o.username.empty()) connect_opts_.set_user_name(o.username);
    if (!o.password.empty()) connect_opts_.set_password(o.password);
    connect_opts_.set_connect_timeout(o.connect_timeout);
    connect_opts_.set_keep_alive_interval(o.keep_alive);
    if (MqttURIIsTls(uri)) {
      mqtt::ssl_options ssl;
      MqttTls tls = o.tls.value_or(MqttTls{});
      ssl.set_enable_server_cert_auth(tls.verify);
      ssl.set_verify(tls.verify);
      if (!tls.ca_file.empty()) ssl.set_trust_store(tls.ca_file);
      if (!tls.cert_file.empty() && !tls.key_file.empty()) {
        ssl.set_key_store(tls.cert_file);
        ssl.set_private_key(tls.key_file);
      }
      connect_opts_.set_ssl(std::move(ssl));
    }
    client_.set_connected_handler(
        [this](const std::string&) { gate_.Run([&] { sink_.connected(); }); });
    client_.set_connection_lost_handler([this](const std::string& cause) {
      gate_.Run(
          [&] { sink_.lost(errors::New(cause.empty() ? std::string("connection lost") : cause)); });
    });
    client_.set_message_callback([this](const mqtt::const_message_ptr& msg) {
      gate_.Run([&] {
        const auto& payload = msg->get_payload_ref();
        sink_.message(msg->get_topic().c_str(), payload.data(), payload.size(),
                      v5_ ? ReadMessageProps(msg->get_properties()) : nullptr);
      });
    });
  }

  ~PahoEngine() override {
    Close(std::chrono::milliseconds(250));
    {
      // A dial under way uses this engine until its outcome is handed on.
      std::unique_lock lock(dialMu_);
      dialCv_.wait(lock, [&] { return dials_ == 0; });
    }
    // The library's threads must not call back into a half-destroyed object.
    client_.set_connected_handler([](const std::string&) {});
    client_.set_connection_lost_handler([](const std::string&) {});
    client_.set_message_callback([](const mqtt::const_message_ptr&) {});
  }

  errors::Error Connect(const logger::Context& ctx) override {
    try {
      auto outcome = std::make_shared<Outcome>();
      void* const armed = connectListener_.Arm(outcome);
      if (auto err = Await(ctx, outcome, client_.connect(connect_opts_, armed, connectListener_))) {
        return err;
      }
    } catch (const mqtt::exception& e) {
      if (v5_ && e.get_reason_code() >= 0x80) return errors::New(ReasonText(e.get_reason_code()));
      if (const char* text = ConnackText(e.get_return_code())) return errors::New(text);
      auto address = SplitAddress(client_.get_server_uri());
      std::string reason = address.ok() ? DialReason(*address) : std::string();
      if (!reason.empty()) return errors::Errorf("network Error : %s", reason);
      return FromException(e);
    } catch (const std::exception& e) {
      return FromException(e);
    }
    return errors::Error();
  }

  void ConnectAsync(std::function<void(const errors::Error&)> done) override {
    OnDialThread([this](const PublishDone& d) { d(Connect(logger::Context())); }, done);
  }

  errors::Error Publish(const logger::Context& ctx, const std::string& topic,
                        std::string_view payload, int qos, bool retained,
                        const MqttProperties* props) override {
    try {
      return AwaitOnce(ctx, [&](mqtt::iaction_listener& l) -> mqtt::token_ptr {
        if (props == nullptr) {
          return client_.publish(topic, payload.data(), payload.size(), qos, retained, nullptr, l);
        }
        auto msg = mqtt::make_message(topic, payload.data(), payload.size(), qos, retained);
        msg->set_properties(WriteMessageProps(*props));
        return client_.publish(msg, nullptr, l);
      });
    } catch (const std::exception& e) {
      return FromException(e);
    }
  }

  void PublishAsync(const logger::Context& ctx, const std::string& topic, std::string_view payload,
                    int qos, bool retained, const MqttProperties* props,
                    PublishDone done) override {
    // Told once: by the library's thread when the publish completes or fails, or by a timer of
    // a network thread at the deadline, whichever comes first.
    struct Once {
      std::atomic<bool> told{false};
      PublishDone done;
      void Tell(const errors::Error& err) {
        if (!told.exchange(true)) done(err);
      }
    };
    auto once = std::make_shared<Once>();
    once->done = std::move(done);
    auto* listener = new OnceListener([once](const mqtt::token* failed) {
      once->Tell(failed == nullptr
                     ? errors::Error()
                     : errors::Errorf("publish failed (%d)", failed->get_return_code()));
    });
    try {
      if (props != nullptr) {
        auto msg = mqtt::make_message(topic, payload.data(), payload.size(), qos, retained);
        msg->set_properties(WriteMessageProps(*props));
        client_.publish(msg, nullptr, *listener);
      } else {
        client_.publish(topic, payload.data(), payload.size(), qos, retained, nullptr, *listener);
      }
    } catch (const std::exception& e) {
      delete listener;
      return once->Tell(FromException(e));
    }
    if (qos == 0) return;
    const auto deadline =
        ctx.Deadline().value_or(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    utils::EventLoops::Shared().Pick().At(
        deadline, [once] { once->Tell(errors::New("no answer from the broker")); });
  }

  errors::Error Subscribe(const logger::Context& ctx,
                          const std::map<std::string, int>& filters) override {
    mqtt::string_collection topics;
    std::vector<int> qos;
    for (const auto& [filter, q] : filters) {
      topics.push_back(filter);
      qos.push_back(q);
    }
    try {
      mqtt::token_ptr token;
      if (auto err = AwaitOnce(
              ctx,
              [&](mqtt::iaction_listener& l) {
                return client_.subscribe(std::make_shared<mqtt::string_collection>(topics), qos,
                                         nullptr, l);
              },
              &token)) {
        return err;
      }
      const mqtt::subscribe_response answer = token->get_subscribe_response();
      for (auto granted : answer.get_reason_codes()) {
        if (static_cast<int>(granted) >= 0x80) {
          return errors::Errorf("subscription refused by the broker: %s",
                                ReasonText(static_cast<int>(granted)));
        }
      }
    } catch (const std::exception& e) {
      return FromException(e);
    }
    return errors::Error();
  }

  void SubscribeAsync(const std::map<std::string, int>& filters, PublishDone done) override {
    // The library's subscribe completes on its own threads, waited for on a dialling thread.
    OnDialThread(
        [this, filters](const PublishDone& d) {
          d(Subscribe(logger::Context().WithTimeout(std::chrono::seconds(30)), filters));
        },
        done);
  }

  errors::Error Unsubscribe(const logger::Context& ctx, const std::string& filter) override {
    return Unsubscribe(ctx, std::vector<std::string>{filter});
  }

  errors::Error Unsubscribe(const logger::Context& ctx, const std::vector<std::string>& filters) {
    try {
      return AwaitOnce(ctx, [&](mqtt::iaction_listener& l) {
        auto topics = std::make_shared<mqtt::string_collection>();
        for (const auto& f : filters) topics->push_back(f);
        return client_.unsubscribe(topics, nullptr, l);
      });
    } catch (const std::exception& e) {
      return FromException(e);
    }
  }

  void UnsubscribeAsync(const std::vector<std::string>& filters, PublishDone done) override {
    if (filters.empty()) return done(errors::Error());
    // As a subscribe: the library's answer is waited for on a dialling thread.
    OnDialThread(
        [this, filters](const PublishDone& d) {
          d(Unsubscribe(logger::Context().WithTimeout(std::chrono::seconds(30)), filters));
        },
        done);
  }

  void Close(std::chrono::milliseconds quiesce) override {
    if (closed_.exchange(true)) return;
    gate_.Close();
    try {
      // The token outlives the wait: the library's thread may still be signalling it when
      // wait() returns, so it must not be destroyed here.
      disconnect_token_ = client_.disconnect(static_cast<int>(quiesce.count()));
      disconnect_token_->wait_for(quiesce + std::chrono::seconds(2));
    } catch (const std::exception&) {
      // Not connected (or never was): nothing more to release.
    }
  }

  bool IsConnected() const override { return client_.is_connected(); }

 private:
  // Runs `work` on a dialling thread, which the destructor waits for; `done` gets its outcome,
  // or the client's close when the work cannot be queued.
  void OnDialThread(std::function<void(const PublishDone&)> work, const PublishDone& done) {
    {
      std::lock_guard lock(dialMu_);
      ++dials_;
    }
    const bool queued = WebSocketDials().Submit([this, work = std::move(work), done] {
      work(done);
      std::lock_guard lock(dialMu_);
      if (--dials_ == 0) dialCv_.notify_all();
    });
    if (!queued) {
      {
        std::lock_guard lock(dialMu_);
        --dials_;
      }
      done(errors::New("mqtt客户端已关闭"));
    }
  }

  EngineSink sink_;
  const bool v5_;
  SinkGate gate_;
  // Before the client: the library may tell it of a connect until the client is gone.
  ConnectListener connectListener_;
  mqtt::async_client client_;
  mqtt::connect_options connect_opts_;
  std::atomic<bool> closed_{false};
  mqtt::token_ptr disconnect_token_;
  std::mutex dialMu_;
  std::condition_variable dialCv_;
  int dials_ = 0;  // guarded by dialMu_
};

}  // namespace

errors::Result<std::unique_ptr<Engine>> NewPahoEngine(const std::string& uri,
                                                      const MqttOptions& options, EngineSink sink) {
  try {
    return std::unique_ptr<Engine>(new PahoEngine(uri, options, std::move(sink)));
  } catch (const std::exception& e) {
    return FromException(e);
  }
}

}  // namespace sdk::conn::mq::detail
