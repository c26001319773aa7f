#include "internal/services/table_client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/model/merge.h"
#include "internal/services/mqtt_err.h"
#include "logger/context_values.h"
#include "logger/logger.h"
#include "strfmt/printf.h"

namespace internal::services {
namespace {

using sdk::conn::mq::MqttClient;
using sdk::conn::mq::MqttOptions;
using sdk::conn::mq::MqttTls;

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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
  if (key_pem->find("PRIVATE KEY-----") == std::string::npos) {
    return errors::New("tls: failed to find any PEM data in key input");
  }
  BIO* cb = BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size()));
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
  EVP_PKEY_free(key);
  X509_free(leaf);
  return err;
}

// Device answers waiting for a response worker; more are dropped, oldest first.
constexpr size_t kResponseQueue = 10000;

void NameThread(std::thread& t, const std::string& name) {
  pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
}

}  // namespace

errors::Result<std::shared_ptr<TableClient>> TableClient::newTableClient(
    const logger::Context& start_ctx, const logger::Context& root_ctx, model::Table table,
    TableEnv env) {
  std::map<std::string, bool> ids;
  for (const auto& d : table.Devices) ids[d.Id] = true;
  std::shared_ptr<TableClient> tc(
      new TableClient(start_ctx, root_ctx, std::move(table), env, ids.size()));
  auto vm = tc->TimedVm([&] {
    return JSvm::NewModelJsVM(start_ctx, tc->tableConfig_.Id,
                              tc->tableConfig_.Device.Settings.Javascript, env.limits,
                              tc->placement_->isolation(env.limits));
  });
  if (!vm.ok()) return errors::Errorf("创建初始化脚本执行器失败, %+v", vm.error());
  tc->vm_ = std::move(vm).value();
  tc->vm_->SetPlacement(tc->placement_);
  return tc;
}

TableClient::TableClient(const logger::Context& start_ctx, const logger::Context& root_ctx,
                         model::Table table, TableEnv env, size_t capacity)
    : driverStartCtx_(start_ctx),
      ctx_(root_ctx),
      tableConfig_(std::move(table)),
      env_(env),
      parseCh_(capacity, env.overflow),
      metrics_(tableConfig_.Id),
      responseCh_(kResponseQueue, 0),
      placement_(std::make_shared<ScriptPlacement>()) {
  placement_->metrics = &metrics_;
  metrics_.quarantined->Set(0);
  for (const auto& d : tableConfig_.Devices) devices_[d.Id] = &d;
  for (const auto& d : tableConfig_.Devices) {
    auto custom = model::TrimSpace(d.Config.Settings.CustomId);
    if (!custom.empty()) customI2deviceId_[std::string(custom)] = d.Id;
  }
}

TableClient::~TableClient() {
  stop();
}

const model::Device* TableClient::GetDevice(const std::string& id) const {
  std::shared_lock lock(rwLock_);
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : it->second;
}

const model::Device* TableClient::GetDeviceByCustomId(const std::string& custom_id) const {
  std::shared_lock lock(rwLock_);
  auto c = customI2deviceId_.find(custom_id);
  if (c == customI2deviceId_.end()) return nullptr;
  auto it = devices_.find(c->second);
  return it == devices_.end() ? nullptr : it->second;
}

void TableClient::ComputeTopics() {
  const auto& s = tableConfig_.Device.Settings;
  const int qos =
      static_cast<int>(static_cast<std::uint8_t>(static_cast<std::int64_t>(s.Qos.value_or(0))));
  auto log = logger::WithContext(driverStartCtx_);
  dataTopics_.clear();
  responseTopics_.clear();
  for (const auto& d : tableConfig_.Devices) {
    auto topic = model::TrimSpace(d.Config.Settings.Topic);
    if (topic.empty()) {
      log.Infof("设备%s没有配置topic", d.Id);
      continue;
    }
    dataTopics_[std::string(topic)] = qos;
  }
  if (!s.UseNodeTopic.value_or(false) && !model::isEmptyString(s.Topic)) dataTopics_[s.Topic] = qos;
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
      responseTopics_[c.Ops[0].ResponseTopic] = qos;
    }
  };
  add_responses(tableConfig_.Device.Commands);
  for (const auto& d : tableConfig_.Devices) add_responses(d.Config.Commands);
}

errors::Result<MqttOptions> TableClient::Options() {
  const auto& s = tableConfig_.Device.Settings;
  MqttOptions o;
  o.server = s.Server;
  o.username = s.Username;
  o.password = s.Password;
  o.clean_session = true;
  o.auto_reconnect = true;
  o.keep_alive = std::chrono::seconds(60);
  o.connect_timeout = std::chrono::seconds(20);
  if (s.Ssl != "true") return o;
  MqttTls tls;
  tls.verify = s.SslSecure.value_or(true);
  if (s.CertType.value_or("") == "Self signed") {
    const std::string ca = s.CaFile.value_or("");
    auto pem = ReadFile(ca);
    if (!pem.ok()) {
      LogDetailError(driverStartCtx_, pem.error(), "创建mqtt客户端: 服务器证书certPool错误");
      return pem.error();
    }
    tls.ca_file = ca;
    const std::string cert = s.ClientCertFile.value_or("");
    const std::string key = s.ClientKeyFile.value_or("");
    if (!cert.empty() && !key.empty()) {
      bool leaf_error = false;
      if (auto err = CheckClientPair(cert, key, &leaf_error)) {
        LogDetailError(driverStartCtx_, err,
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

void TableClient::Launch(std::function<void(const errors::Error&)> on_error) {
  session_ = std::thread([this, on_error = std::move(on_error)] {
    if (auto err = start()) on_error(err);
    ServeEvents();
  });
  NameThread(session_, "table-" + id());
}

errors::Error TableClient::start() {
  ComputeTopics();
  auto options = Options();
  if (!options.ok()) return options.error();
  MqttClient::Events events;
  events.connected = [this] {
    connected_ = true;
    metrics_.broker_connected->Set(1);
    if (everConnected_.exchange(true)) metrics_.broker_reconnects->Inc();
    Post([this] { OnConnected(); });
  };
  events.lost = [this](const errors::Error& cause) {
    connected_ = false;
    metrics_.broker_connected->Set(0);
    {
      std::lock_guard lock(notConnectedMu_);
      notConnected_ = cause ? cause.Text() : "connection lost";
    }
    OnLost(cause);
  };
  auto made = MqttClient::New(*options, std::move(events));
  if (!made.ok()) {
    LogDetailError(driverStartCtx_, made.error(), "创建mqtt客户端: 连接mqtt服务器错误,准备重试");
    return made.error();
  }
  MqttCli* cli = nullptr;
  {
    std::lock_guard lock(cleanMu_);
    if (stopped_) return errors::Error();
    mqttCli_ = std::make_unique<MqttCli>(std::move(made).value());
    cli = mqttCli_.get();
    cleanFn_ = [cli] { cli->client().Disconnect(std::chrono::milliseconds(250)); };
    parse();
    respond();
  }
  while (!ctx_.Done()) {
    auto err = cli->client().Connect(ctx_);
    if (!err) return errors::Error();
    if (ctx_.Done()) break;
    {
      std::lock_guard lock(notConnectedMu_);
      notConnected_ = err.Text();
    }
    LogDetailError(driverStartCtx_, err, "创建mqtt客户端: 连接mqtt服务器错误,准备重试");
    ctx_.WaitFor(std::chrono::seconds(3));
  }
  logger::WithContext(driverStartCtx_)
      .Warnf("创建mqtt客户端: 未成功连接mqtt服务器(%s),退出连接重试进程",
             sdk::conn::mq::MaskAddress(tableConfig_.Device.Settings.Server));
  return errors::Error();
}

void TableClient::stop() {
  std::function<void()> clean;
  {
    std::lock_guard lock(cleanMu_);
    if (stopped_) return;
    stopped_ = true;
    clean = std::move(cleanFn_);
  }
  if (clean) clean();
  connected_ = false;
  metrics_.broker_connected->Set(0);
  {
    std::lock_guard lock(notConnectedMu_);
    notConnected_ = "stopped";
  }
  {
    std::lock_guard lock(eventsMu_);
    eventsClosed_ = true;
    events_.clear();
  }
  eventsCv_.notify_all();
  parseCh_.Close();
  responseCh_.Close();
  // Scripts running now end at once, not when they are done or their time is up.
  if (vm_ != nullptr) vm_->Interrupt();
  {
    std::lock_guard lock(liveMu_);
    stopped_live_ = true;
    for (JSvm* vm : live_) vm->Interrupt();
  }
  if (session_.joinable() && session_.get_id() != std::this_thread::get_id()) session_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(workersMu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

TableClient::LiveVm::LiveVm(TableClient& client, JSvm& vm) : client_(client), vm_(vm) {
  std::lock_guard lock(client_.liveMu_);
  client_.live_.insert(&vm_);
  if (client_.stopped_live_) vm_.Interrupt();
}

TableClient::LiveVm::~LiveVm() {
  std::lock_guard lock(client_.liveMu_);
  client_.live_.erase(&vm_);
}

void TableClient::Post(std::function<void()> event) {
  {
    std::lock_guard lock(eventsMu_);
    if (eventsClosed_) return;
    events_.push_back(std::move(event));
  }
  eventsCv_.notify_one();
}

void TableClient::ServeEvents() {
  while (true) {
    std::function<void()> event;
    {
      std::unique_lock lock(eventsMu_);
      eventsCv_.wait_for(lock, std::chrono::milliseconds(200),
                         [&] { return eventsClosed_ || !events_.empty(); });
      if (eventsClosed_ || ctx_.Done()) return;
      if (events_.empty()) continue;
      event = std::move(events_.front());
      events_.pop_front();
    }
    event();
  }
}

void TableClient::OnConnected() {
  MqttCli* cli = nullptr;
  {
    std::lock_guard lock(cleanMu_);
    cli = mqttCli_.get();
  }
  if (cli == nullptr) return;
  auto log = logger::WithContext(driverStartCtx_);
  log.Infof("mqtt客户端: mqtt客户端已连接! 设备表=%s", id());
  if (auto err = vm_->onConnect(ctx_, this, cli)) {
    if (err.Text() != "未配置连接初始化脚本") {
      LogDetailError(driverStartCtx_, err,
                     strfmt::Sprintf("mqtt客户端: 调用onConnect脚本失败, 设备表=%s", id()));
    }
  }
  auto subscribe = [&](const std::map<std::string, int>& topics,
                       void (TableClient::*handler)(const std::string&, std::string&&),
                       const char* failure) {
    if (topics.empty()) return;
    auto err = cli->MultiTopicSubscribe(
        ctx_, topics, [this, handler](const std::string& topic, std::string&& payload) {
          (this->*handler)(topic, std::move(payload));
        });
    if (err) LogDetailError(driverStartCtx_, err, strfmt::Sprintf(failure, id()));
  };
  subscribe(dataTopics_, &TableClient::OnData, "创建mqtt客户端: 订阅上报主题失败, 设备表=%s");
  log.Infof("创建mqtt客户端: 订阅上报topic, 设备表=%s, 订阅上报topic=%v", id(),
            PrintTopics(dataTopics_));
  subscribe(responseTopics_, &TableClient::OnResponse,
            "创建mqtt客户端: 订阅指令响应主题失败, 设备表=%s");
  log.Infof("创建mqtt客户端: 订阅指令响应, 设备表=%s, topic=%v", id(),
            PrintTopics(responseTopics_));
}

void TableClient::OnLost(const errors::Error& cause) {
  if (cause) LogDetailError(driverStartCtx_, cause, "mqtt客户端: MQTT连接断开");
  logger::WithContext(driverStartCtx_).Infof("mqtt客户端: 设备表%s mqtt客户端准备重连...", id());
}

std::string TableClient::NotConnected() const {
  if (connected_) return std::string();
  std::lock_guard lock(notConnectedMu_);
  return notConnected_;
}

void TableClient::OnData(const std::string& topic, std::string&& payload) {
  metrics_.received->Inc();
  auto r = parseCh_.Put(BrokerMessage{topic, std::move(payload), std::chrono::steady_clock::now()});
  if (r != utils::BoundedQueue<BrokerMessage>::PutResult::kDroppedOldest) return;
  metrics_.overflow_dropped->Inc();
  // At most one warning per 10 s per table.
  const std::int64_t now = NowMillis();
  std::int64_t last = lastOverflowWarn_.load(std::memory_order_relaxed);
  if (last != 0 && now - last < 10000) return;
  if (!lastOverflowWarn_.compare_exchange_strong(last, now)) return;
  logger::WithContext(driverStartCtx_)
      .Warnf("报文解析: 设备表%s待处理报文超过上限%d, 已丢弃最早的报文共%d条", id(),
             parseCh_.capacity() + env_.overflow, parseCh_.dropped());
}

void TableClient::OnResponse(const std::string& topic, std::string&& payload) {
  (void)responseCh_.Put(BrokerMessage{topic, std::move(payload), std::chrono::steady_clock::now()});
}

}  // namespace internal::services
