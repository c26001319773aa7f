#include "sdk/conn/mq/mqtt_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "sdk/conn/mq/mq.h"
#include "sdk/conn/mq/mqtt_engine.h"
#include "strfmt/printf.h"

namespace sdk::conn::mq {
namespace {

// A filter the broker would refuse. Some brokers drop the whole connection for one bad filter
// rather than refusing it, so the request is refused here, whole, before it is sent.
errors::Error CheckFilter(const std::string& filter, int qos) {
  if (filter.empty()) return errors::New("invalid topic filter: empty");
  if (filter.find('\0') != std::string::npos) {
    return errors::Errorf("invalid topic filter %q: NUL character", filter);
  }
  if (qos < 0 || qos > 2) return errors::Errorf("invalid QoS %d for topic filter %q", qos, filter);
  size_t start = 0;
  if (filter.starts_with("$share/")) {
    const size_t group_end = filter.find('/', 7);
    if (group_end == std::string::npos || group_end == 7 || group_end + 1 == filter.size() ||
        filter.find_first_of("+#", 7) < group_end) {
      return errors::Errorf(
          "invalid topic filter %q: a shared subscription is $share/<group>/<filter>", filter);
    }
    start = group_end + 1;
  }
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

namespace detail {

errors::Result<HostPort> SplitAddress(const std::string& uri) {
  auto sep = uri.find("://");
  std::string rest = sep == std::string::npos ? uri : uri.substr(sep + 3);
  if (auto slash = rest.find('/'); slash != std::string::npos) rest = rest.substr(0, slash);
  if (rest.empty()) return errors::Errorf("mqtt服务器地址缺少主机: %s", uri);
  auto colon = rest.rfind(':');
  HostPort hp;
  if (colon == std::string::npos || (rest.front() == '[' && rest.find(']') > colon)) {
    hp.host = rest;
    hp.port = MqttURIIsTls(uri) ? 8883 : 1883;
  } else {
    hp.host = rest.substr(0, colon);
    char* end = nullptr;
    long port = std::strtol(rest.c_str() + colon + 1, &end, 10);
    if (end == rest.c_str() + colon + 1 || *end != '\0' || port <= 0 || port > 65535) {
      return errors::Errorf("mqtt服务器地址端口错误: %s", uri);
    }
    hp.port = static_cast<int>(port);
  }
  if (hp.host.size() > 1 && hp.host.front() == '[') hp.host = hp.host.substr(1, hp.host.size() - 2);
  if (hp.host.empty()) return errors::Errorf("mqtt服务器地址缺少主机: %s", uri);
  return hp;
}

// The library reports a failed dial without the system's reason. The operator's hints need
// it ("connection refused" and the like), so a failed dial is dialled once more here to learn
// it. Only on failure paths.
std::string DialReason(const HostPort& address) {
  const std::string& host = address.host;
  const std::string port = std::to_string(address.port);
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

std::string ReasonText(int code, const std::string& reason, const std::string& reference) {
  // The library's words, as an operator searches for them: "Bad User Name or Password" reads
  // "bad user name or password".
  std::string words = mosquitto_reason_string(code);
  for (auto& c : words) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string text = strfmt::Sprintf("%s (reason code %d)", words, code);
  if (!reason.empty()) text += "; broker: " + reason;
  if (!reference.empty()) text += "; server reference: " + reference;
  return text;
}

}  // namespace detail

namespace {

// Where the user-info of an address lies: [begin, end) including its '@', or npos.
std::pair<size_t, size_t> UserInfoSpan(std::string_view address) {
  const size_t sep = address.find("://");
  const size_t begin = sep == std::string_view::npos ? 0 : sep + 3;
  const size_t at = address.find('@', begin);
  if (at == std::string_view::npos) return {std::string_view::npos, 0};
  const size_t end_of_authority = address.find_first_of("/?#", begin);
  if (end_of_authority != std::string_view::npos && end_of_authority < at) {
    return {std::string_view::npos, 0};
  }
  return {begin, at + 1};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string MaskAddress(std::string_view address) {
  const auto [begin, end] = UserInfoSpan(address);
  if (begin == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, begin)) + "***@" + std::string(address.substr(end));
}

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
    return errors::Errorf(
        "mqtt服务器地址协议unix不受支持: 当前MQTT客户端库不能连接Unix套接字, 地址=%s",
        MaskAddress(server));
  }
  return errors::Errorf("mqtt服务器地址协议%s不受支持, 地址=%s", scheme, MaskAddress(server));
}

bool MqttURIIsTls(std::string_view uri) {
  return uri.starts_with("ssl://") || uri.starts_with("wss://");
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
  // A shared subscription delivers what its filter after "$share/<group>/" matches.
  if (filter.starts_with("$share/")) {
    const size_t group_end = filter.find('/', 7);
    if (group_end == std::string_view::npos) return false;
    filter.remove_prefix(group_end + 1);
  }
  // Filters with wildcards do not match topics that start with $ (broker topics).
  if (!topic.empty() && topic[0] == '$' && !filter.empty() &&
      (filter[0] == '+' || filter[0] == '#')) {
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

  void Deliver(const char* topic_text, const void* payload, size_t len, const MessageProps& props) {
    // A message read while Disconnect closes the engine still reaches its handlers: the
    // library acknowledged a QoS 1 one as it read it. None comes once the engine has closed.
    if (events.admit && !events.admit(len)) return;
    const std::string topic(topic_text);
    std::shared_ptr<MessageHandler> first;
    std::vector<std::shared_ptr<MessageHandler>> more;
    {
      std::lock_guard lock(routes_mu);
      // Newest first: a filter subscribed again is served by its latest handler only. The
      // usual message matches one route; only overlapping filters fill the lists.
      std::string_view first_filter;
      std::vector<std::string_view> filters;  // matched after the first
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        const Route& r = *it;
        if (!TopicMatches(r.filter, topic)) continue;
        if (!first) {
          first = r.handler;
          first_filter = r.filter;
          continue;
        }
        if (r.filter == first_filter ||
            std::find(filters.begin(), filters.end(), r.filter) != filters.end()) {
          continue;
        }
        filters.push_back(r.filter);
        if (r.handler != first && std::find(more.begin(), more.end(), r.handler) == more.end()) {
          more.push_back(r.handler);
        }
      }
    }
    if (!first) return;
    for (const auto& h : more) {
      (*h)(topic, std::string(static_cast<const char*>(payload), len), props);
    }
    (*first)(topic, std::string(static_cast<const char*>(payload), len), props);
  }

  void AddRoutes(const std::map<std::string, int>& filters,
                 const std::shared_ptr<MessageHandler>& handler) {
    std::lock_guard lock(routes_mu);
    for (const auto& [filter, q] : filters) routes.push_back(Route{filter, handler});
  }

  // As the broker replaces a subscription to the same filter, the new handler replaces the
  // earlier ones (a connection subscribing again after a reconnect must not deliver twice).
  // Only earlier ones: a later subscription of the same filter, acknowledged after this one,
  // is the newest.
  void Granted(const std::map<std::string, int>& filters,
               const std::shared_ptr<MessageHandler>& handler) {
    std::lock_guard lock(routes_mu);
    const auto mine = std::find_if(routes.begin(), routes.end(),
                                   [&](const Route& r) { return r.handler == handler; });
    routes.erase(std::remove_if(routes.begin(), mine,
                                [&](const Route& r) { return filters.count(r.filter) != 0; }),
                 mine);
  }

  void DropRoutes(const std::shared_ptr<MessageHandler>& handler) {
    std::lock_guard lock(routes_mu);
    std::erase_if(routes, [&](const Route& r) { return r.handler == handler; });
  }

  Events events;
  std::unique_ptr<detail::Engine> engine;
  std::string uri;
  int protocol_version = 4;
  std::atomic<bool> closed{false};
  std::once_flag released;
  std::mutex routes_mu;
  std::vector<Route> routes;  // guarded by routes_mu
};

errors::Result<std::unique_ptr<MqttClient>> MqttClient::New(const MqttOptions& options,
                                                            Events events) {
  auto uri = MqttURI(options.server);
  if (!uri.ok()) return uri.error();
  // Credentials written into the address ("tcp://user:secret@host") are taken out of it, so
  // that no library, error or log line sees them; they log in when the options name no user.
  MqttOptions effective = options;
  if (const auto [begin, end] = UserInfoSpan(*uri); begin != std::string::npos) {
    const std::string_view info = std::string_view(*uri).substr(begin, end - 1 - begin);
    if (effective.username.empty()) {
      const size_t colon = info.find(':');
      effective.username = PercentDecode(info.substr(0, colon));
      if (colon != std::string_view::npos)
        effective.password = PercentDecode(info.substr(colon + 1));
    }
    uri->erase(begin, end - begin);
  }
  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  raw->events = std::move(events);
  raw->uri = *uri;
  raw->protocol_version = options.protocol_version;
  detail::EngineSink sink;
  sink.message = [raw](const char* topic, const void* payload, size_t len,
                       const MessageProps& props) { raw->Deliver(topic, payload, len, props); };
  sink.connected = [raw] {
    if (!raw->closed && raw->events.connected) raw->events.connected();
  };
  sink.lost = [raw](const errors::Error& cause) {
    if (!raw->closed && raw->events.lost) raw->events.lost(cause);
  };
  const bool websocket = uri->starts_with("ws://") || uri->starts_with("wss://");
  auto engine = websocket ? detail::NewPahoEngine(*uri, effective, std::move(sink))
                          : detail::NewMosquittoEngine(*uri, effective, std::move(sink));
  if (!engine.ok()) return engine.error();
  raw->engine = std::move(engine).value();
  return std::unique_ptr<MqttClient>(new MqttClient(std::move(impl)));
}

MqttClient::MqttClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MqttClient::~MqttClient() {
  Disconnect();
  // The engine first: an answer it still delivers (a subscription's) reaches the routes, which
  // must be there.
  impl_->engine.reset();
}

std::string MqttClient::uri() const {
  return impl_->uri;
}

int MqttClient::protocol_version() const {
  return impl_->protocol_version;
}

bool MqttClient::IsConnected() const {
  return impl_->engine->IsConnected();
}

errors::Error MqttClient::Connect(const logger::Context& ctx) {
  if (impl_->closed) return errors::New("mqtt客户端已关闭");
  return impl_->engine->Connect(ctx);
}

void MqttClient::ConnectAsync(std::function<void(const errors::Error&)> done) {
  if (impl_->closed) {
    done(errors::New("mqtt客户端已关闭"));
    return;
  }
  impl_->engine->ConnectAsync(std::move(done));
}

errors::Error MqttClient::Publish(const logger::Context& ctx, const std::string& topic,
                                  std::string_view payload, int qos, bool retained,
                                  const MqttProperties* props) {
  if (impl_->closed) return errors::New("mqtt客户端已关闭");
  if (props != nullptr && props->Empty()) props = nullptr;
  if (props != nullptr && impl_->protocol_version != 5) {
    return errors::New("MQTT 3.1.1连接不能发送MQTT 5属性");
  }
  return impl_->engine->Publish(ctx, topic, payload, qos, retained, props);
}

void MqttClient::PublishAsync(const logger::Context& ctx, const std::string& topic,
                              std::string_view payload, int qos, bool retained, PublishDone done) {
  PublishAsync(ctx, topic, payload, qos, retained, nullptr, std::move(done));
}

void MqttClient::PublishAsync(const logger::Context& ctx, const std::string& topic,
                              std::string_view payload, int qos, bool retained,
                              const MqttProperties* props, PublishDone done) {
  if (impl_->closed) return done(errors::New("mqtt客户端已关闭"));
  if (props != nullptr && props->Empty()) props = nullptr;
  if (props != nullptr && impl_->protocol_version != 5) {
    return done(errors::New("MQTT 3.1.1连接不能发送MQTT 5属性"));
  }
  impl_->engine->PublishAsync(ctx, topic, payload, qos, retained, props, std::move(done));
}

errors::Error MqttClient::Subscribe(const logger::Context& ctx,
                                    const std::map<std::string, int>& filters,
                                    MessageHandler handler) {
  for (const auto& [filter, q] : filters) {
    if (auto err = CheckFilter(filter, q)) return err;
  }
  auto shared = std::make_shared<MessageHandler>(std::move(handler));
  impl_->AddRoutes(filters, shared);
  if (auto err = impl_->engine->Subscribe(ctx, filters)) {
    impl_->DropRoutes(shared);
    return err;
  }
  impl_->Granted(filters, shared);
  return errors::Error();
}

void MqttClient::SubscribeAsync(const std::map<std::string, int>& filters, MessageHandler handler,
                                PublishDone done) {
  for (const auto& [filter, q] : filters) {
    if (auto err = CheckFilter(filter, q)) return done(err);
  }
  auto shared = std::make_shared<MessageHandler>(std::move(handler));
  impl_->AddRoutes(filters, shared);
  // The engine answers before Disconnect returns, or never: the routes outlive the answer.
  Impl* impl = impl_.get();
  impl_->engine->SubscribeAsync(
      filters, [impl, filters, shared, done = std::move(done)](const errors::Error& err) {
        if (err) {
          impl->DropRoutes(shared);
        } else {
          impl->Granted(filters, shared);
        }
        done(err);
      });
}

void MqttClient::Route(const std::map<std::string, int>& filters, MessageHandler handler) {
  impl_->AddRoutes(filters, std::make_shared<MessageHandler>(std::move(handler)));
}

errors::Error MqttClient::Unsubscribe(const logger::Context& ctx, const std::string& filter) {
  if (auto err = impl_->engine->Unsubscribe(ctx, filter)) return err;
  std::lock_guard lock(impl_->routes_mu);
  std::erase_if(impl_->routes, [&](const Impl::Route& r) { return r.filter == filter; });
  return errors::Error();
}

void MqttClient::UnsubscribeAsync(const std::vector<std::string>& filters, PublishDone done) {
  {
    std::lock_guard lock(impl_->routes_mu);
    std::erase_if(impl_->routes, [&](const Impl::Route& r) {
      return std::find(filters.begin(), filters.end(), r.filter) != filters.end();
    });
  }
  impl_->engine->UnsubscribeAsync(filters, std::move(done));
}

void MqttClient::Disconnect(std::chrono::milliseconds quiesce) {
  std::call_once(impl_->released, [&] {
    impl_->closed = true;
    impl_->engine->Close(quiesce);
  });
}

}  // namespace sdk::conn::mq
