#include "sdk/conn/mq/mqtt_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mqtt/async_client.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "sdk/conn/mq/mq.h"
#include "strfmt/printf.h"

namespace sdk::conn::mq {
namespace {

errors::Error FromException(const std::exception& e) {
  return errors::New(e.what());
}

// The library reports a failed dial without the system's reason. The operator's hints need
// it ("connection refused" and the like), so a failed dial is dialled once more here to learn
// it. Only on failure paths.
std::string DialReason(const std::string& uri) {
  auto scheme_end = uri.find("://");
  std::string rest = scheme_end == std::string::npos ? uri : uri.substr(scheme_end + 3);
  auto slash = rest.find('/');
  if (slash != std::string::npos) rest = rest.substr(0, slash);
  auto colon = rest.rfind(':');
  if (colon == std::string::npos) return "";
  std::string host = rest.substr(0, colon);
  std::string port = rest.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return strfmt::Sprintf("dial tcp: lookup %s: %s", host, gai_strerror(rc));
  }
  std::string reason;
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd >= 0) {
    int rc = connect(fd, res->ai_addr, res->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 2000) == 1) {
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      } else {
        reason = "i/o timeout";
        err = 0;
      }
    }
    if (err != 0) reason = std::strerror(err);
    close(fd);
  }
  freeaddrinfo(res);
  if (reason.empty()) return "";
  for (auto& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return strfmt::Sprintf("dial tcp %s:%s: connect: %s", host, port, reason);
}

// The broker's CONNACK refusals in the words operators search for.
const char* ConnackText(int rc) {
  switch (rc) {
    case 1:
      return "unacceptable protocol version";
    case 2:
      return "identifier rejected";
    case 3:
      return "server Unavailable";
    case 4:
      return "bad user name or password";
    case 5:
      return "not Authorized";
    default:
      return nullptr;
  }
}

// A filter the broker would refuse. Some brokers drop the whole connection for one bad filter
// rather than refusing it, so the request is refused here, whole, before it is sent.
errors::Error CheckFilter(const std::string& filter, int qos) {
  if (filter.empty()) return errors::New("invalid topic filter: empty");
  if (filter.find('\0') != std::string::npos) {
    return errors::Errorf("invalid topic filter %q: NUL character", filter);
  }
  if (qos < 0 || qos > 2) return errors::Errorf("invalid QoS %d for topic filter %q", qos, filter);
  size_t start = 0;
  while (true) {
    size_t end = filter.find('/', start);
    std::string_view level(filter.data() + start,
                           (end == std::string::npos ? filter.size() : end) - start);
    if (level.find('#') != std::string_view::npos && (level != "#" || end != std::string::npos)) {
      return errors::Errorf("invalid topic filter %q: '#' must be the last level", filter);
    }
    if (level.find('+') != std::string_view::npos && level != "+") {
      return errors::Errorf("invalid topic filter %q: '+' must fill a whole level", filter);
    }
    if (end == std::string::npos) return errors::Error();
    start = end + 1;
  }
}

}  // namespace

errors::Result<std::string> MqttURI(std::string_view server) {
  std::string s(server);
  auto sep = s.find("://");
  if (sep == std::string::npos) {
    if (!s.empty() && s[0] == ':') return "tcp://127.0.0.1" + s;
    return "tcp://" + s;
  }
  std::string scheme = s.substr(0, sep);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string rest = s.substr(sep + 3);
  if (scheme == "tcp" || scheme == "mqtt") return "tcp://" + rest;
  if (scheme == "ssl" || scheme == "tls" || scheme == "mqtts" || scheme == "mqtt+ssl" ||
      scheme == "tcps") {
    return "ssl://" + rest;
  }
  if (scheme == "ws" || scheme == "wss") return scheme + "://" + rest;
  if (scheme == "unix") {
    return errors::Errorf("mqtt服务器地址协议unix不受支持: 当前MQTT客户端库不能连接Unix套接字, 地址=%s",
                          server);
  }
  return errors::Errorf("mqtt服务器地址协议%s不受支持, 地址=%s", scheme, server);
}

bool MqttURIIsTls(std::string_view uri) {
  return uri.starts_with("ssl://") || uri.starts_with("wss://");
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
  // Filters with wildcards do not match topics that start with $ (broker topics).
  if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#')) {
    return false;
  }
  size_t f = 0, t = 0;
  while (true) {
    size_t fe = filter.find('/', f);
    std::string_view fl = filter.substr(f, fe == std::string_view::npos ? fe : fe - f);
    if (fl == "#") return true;
    if (t > topic.size()) return false;
    size_t te = topic.find('/', t);
    std::string_view tl = topic.substr(t, te == std::string_view::npos ? te : te - t);
    if (fl != "+" && fl != tl) return false;
    const bool f_last = fe == std::string_view::npos;
    const bool t_last = te == std::string_view::npos;
    if (f_last || t_last) {
      if (f_last && t_last) return true;
      // "a/#" also matches "a".
      return t_last && !f_last && filter.substr(fe + 1) == "#";
    }
    f = fe + 1;
    t = te + 1;
  }
}

struct MqttClient::Impl {
  struct Route {
    std::string filter;
    std::shared_ptr<MessageHandler> handler;
  };

  Impl(const std::string& uri, MqttOptions opts, Events ev)
      : options(std::move(opts)),
        events(std::move(ev)),
        client(uri, "", mqtt::create_options(MQTTVERSION_3_1_1, options.max_buffered)) {}

  // Waits in slices so that a cancelled context ends the wait; the library's own error, if
  // any, is thrown by wait_for once the token completes.
  errors::Error Wait(const logger::Context& ctx, const mqtt::token_ptr& token) {
    constexpr auto kSlice = std::chrono::milliseconds(50);
    while (true) {
      if (token->wait_for(kSlice)) return errors::Error();
      if (ctx.Done()) return ctx.Err();
    }
  }

  void OnMessage(const mqtt::const_message_ptr& msg) {
    const std::string& topic = msg->get_topic();
    std::shared_ptr<MessageHandler> single;
    std::vector<std::shared_ptr<MessageHandler>> more;
    {
      std::lock_guard lock(routes_mu);
      for (const auto& r : routes) {
        if (!TopicMatches(r.filter, topic)) continue;
        if (!single) {
          single = r.handler;
        } else if (r.handler != single) {
          more.push_back(r.handler);
        }
      }
    }
    if (!single) return;
    if (more.empty()) {
      (*single)(topic, std::string(msg->get_payload_str()));
      return;
    }
    (*single)(topic, std::string(msg->get_payload_str()));
    for (const auto& h : more) (*h)(topic, std::string(msg->get_payload_str()));
  }

  MqttOptions options;
  Events events;
  mqtt::async_client client;
  mqtt::connect_options connect_opts;
  std::once_flag released;
  std::atomic<bool> closed{false};
  mqtt::token_ptr disconnect_token;
  std::mutex routes_mu;
  std::vector<Route> routes;  // guarded by routes_mu
};

errors::Result<std::unique_ptr<MqttClient>> MqttClient::New(MqttOptions options, Events events) {
  auto uri = MqttURI(options.server);
  if (!uri.ok()) return uri.error();
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(*uri, std::move(options), std::move(events));
  } catch (const std::exception& e) {
    return FromException(e);
  }
  Impl* raw = impl.get();
  const MqttOptions& o = raw->options;
  mqtt::connect_options& c = raw->connect_opts;
  c.set_clean_session(o.clean_session);
  c.set_automatic_reconnect(o.auto_reconnect);
  if (o.auto_reconnect) c.set_automatic_reconnect(std::chrono::seconds(1), std::chrono::minutes(10));
  if (!o.username.empty()) c.set_user_name(o.username);
  if (!o.password.empty()) c.set_password(o.password);
  c.set_connect_timeout(o.connect_timeout);
  c.set_keep_alive_interval(o.keep_alive);
  c.set_mqtt_version(MQTTVERSION_3_1_1);  // no fall-back to 3.1
  if (MqttURIIsTls(*uri)) {
    mqtt::ssl_options ssl;
    MqttTls tls = o.tls.value_or(MqttTls{});
    ssl.set_enable_server_cert_auth(tls.verify);
    ssl.set_verify(tls.verify);
    if (!tls.ca_file.empty()) {
      // Given roots replace the system store: the library loads only these when it has them.
      ssl.set_trust_store(tls.ca_file);
    }
    if (!tls.cert_file.empty() && !tls.key_file.empty()) {
      ssl.set_key_store(tls.cert_file);
      ssl.set_private_key(tls.key_file);
    }
    c.set_ssl(std::move(ssl));
  }
  raw->client.set_connected_handler([raw](const std::string&) {
    if (!raw->closed && raw->events.connected) raw->events.connected();
  });
  raw->client.set_connection_lost_handler([raw](const std::string& cause) {
    if (raw->closed || !raw->events.lost) return;
    raw->events.lost(errors::New(cause.empty() ? std::string("connection lost") : cause));
  });
  raw->client.set_message_callback([raw](const mqtt::const_message_ptr& msg) {
    if (!raw->closed) raw->OnMessage(msg);
  });
  return std::unique_ptr<MqttClient>(new MqttClient(std::move(impl)));
}

MqttClient::MqttClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MqttClient::~MqttClient() {
  Disconnect();
  // The library's threads must not call back into a half-destroyed object.
  impl_->client.set_connected_handler([](const std::string&) {});
  impl_->client.set_connection_lost_handler([](const std::string&) {});
  impl_->client.set_message_callback([](const mqtt::const_message_ptr&) {});
}

std::string MqttClient::uri() const {
  return impl_->client.get_server_uri();
}

bool MqttClient::IsConnected() const {
  return impl_->client.is_connected();
}

errors::Error MqttClient::Connect(const logger::Context& ctx) {
  if (impl_->closed) return errors::New("mqtt客户端已关闭");
  try {
    auto token = impl_->client.connect(impl_->connect_opts);
    if (auto err = impl_->Wait(ctx, token)) return err;
  } catch (const mqtt::exception& e) {
    if (const char* text = ConnackText(e.get_return_code())) return errors::New(text);
    std::string reason = DialReason(impl_->client.get_server_uri());
    if (!reason.empty()) return errors::Errorf("network Error : %s", reason);
    return FromException(e);
  } catch (const std::exception& e) {
    return FromException(e);
  }
  return errors::Error();
}

errors::Error MqttClient::Publish(const logger::Context& ctx, const std::string& topic,
                                  std::string_view payload, int qos, bool retained) {
  try {
    auto token = impl_->client.publish(topic, payload.data(), payload.size(), qos, retained);
    // A caller's deadline bounds the wait: the library has been seen to lose a completion when
    // its send buffer overflowed, and a writer must not hang on that.
    return impl_->Wait(ctx, token);
  } catch (const std::exception& e) {
    return FromException(e);
  }
}

errors::Error MqttClient::Subscribe(const logger::Context& ctx,
                                    const std::map<std::string, int>& filters,
                                    MessageHandler handler) {
  for (const auto& [filter, q] : filters) {
    if (auto err = CheckFilter(filter, q)) return err;
  }
  auto shared = std::make_shared<MessageHandler>(std::move(handler));
  mqtt::string_collection topics;
  std::vector<int> qos;
  {
    std::lock_guard lock(impl_->routes_mu);
    for (const auto& [filter, q] : filters) {
      topics.push_back(filter);
      qos.push_back(q);
      impl_->routes.push_back(Impl::Route{filter, shared});
    }
  }
  auto drop_routes = [&] {
    std::lock_guard lock(impl_->routes_mu);
    std::erase_if(impl_->routes, [&](const Impl::Route& r) { return r.handler == shared; });
  };
  try {
    auto token = impl_->client.subscribe(std::make_shared<mqtt::string_collection>(topics), qos);
    if (auto err = impl_->Wait(ctx, token)) {
      drop_routes();
      return err;
    }
    // A broker refuses a filter with the failure code 0x80 in its answer.
    const mqtt::subscribe_response answer = token->get_subscribe_response();
    for (auto granted : answer.get_reason_codes()) {
      if (static_cast<int>(granted) >= 0x80) {
        drop_routes();
        return errors::New("subscription refused by the broker");
      }
    }
  } catch (const std::exception& e) {
    drop_routes();
    return FromException(e);
  }
  return errors::Error();
}

errors::Error MqttClient::Unsubscribe(const logger::Context& ctx, const std::string& filter) {
  try {
    auto token = impl_->client.unsubscribe(filter);
    if (auto err = impl_->Wait(ctx, token)) return err;
  } catch (const std::exception& e) {
    return FromException(e);
  }
  std::lock_guard lock(impl_->routes_mu);
  std::erase_if(impl_->routes, [&](const Impl::Route& r) { return r.filter == filter; });
  return errors::Error();
}

void MqttClient::Disconnect(std::chrono::milliseconds quiesce) {
  std::call_once(impl_->released, [&] {
    impl_->closed = true;
    try {
      // The token outlives the wait: the library's thread may still be signalling it when
      // wait() returns, so it must not be destroyed here.
      impl_->disconnect_token = impl_->client.disconnect(static_cast<int>(quiesce.count()));
      impl_->disconnect_token->wait_for(quiesce + std::chrono::seconds(2));
    } catch (const std::exception&) {
      // Not connected (or never was): nothing more to release.
    }
  });
}

}  // namespace sdk::conn::mq
