#include "sdk/conn/mq/kafka.h"

#include <librdkafka/rdkafkacpp.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "logger/logger.h"
#include "sdk/conn/mq/kafka_partitioner.h"
#include "sdk/conn/mq/publish_queue.h"
#include "sdk/conn/mq/refused.h"
#include "utils/ctx_wait.h"

namespace sdk::conn::mq {

namespace {

// The subscription as a pattern; none when it does not compile (then it matches nothing).
std::optional<std::regex> MqttPattern(const std::string& subscription) {
  std::string pattern;
  for (char c : subscription) {
    if (c == '+') {
      pattern += "[^/]+";
    } else {
      pattern += c;
    }
  }
  std::string expr = "^";
  for (char c : pattern) {
    if (c == '#') {
      expr += ".*";
    } else {
      expr += c;
    }
  }
  expr += "$";
  try {
    return std::regex(expr, std::regex::ECMAScript);
  } catch (const std::regex_error&) {
    return std::nullopt;
  }
}

bool Matches(const std::optional<std::regex>& pattern, const std::string& topic) {
  return pattern && std::regex_search(topic, *pattern);
}

}  // namespace

bool mqttMatch(const std::string& subscription, const std::string& topic) {
  return Matches(MqttPattern(subscription), topic);
}

namespace {

constexpr auto kMetadataTimeoutMs = 10000;

// Topic parts as logs show a list: [a b c].
std::string PartsText(const std::vector<std::string>& parts) {
  return "[" + Join(parts, " ") + "]";
}

// "2.1.0" (from 1.0 on) or "0.10.2.0".
bool ValidVersion(const std::string& v) {
  static const std::regex modern(R"(^[1-9]\d*\.\d+\.\d+$)");
  static const std::regex legacy(R"(^0\.\d+\.\d+\.\d+$)");
  return std::regex_match(v, modern) || std::regex_match(v, legacy);
}

errors::Error KafkaError(RdKafka::ErrorCode code) {
  switch (code) {
    // The same record would be refused again.
    case RdKafka::ERR_MSG_SIZE_TOO_LARGE:
    case RdKafka::ERR_INVALID_MSG_SIZE:
    case RdKafka::ERR_RECORD_LIST_TOO_LARGE:
    case RdKafka::ERR_TOPIC_EXCEPTION:
    case RdKafka::ERR_TOPIC_AUTHORIZATION_FAILED:
    case RdKafka::ERR_INVALID_RECORD:
      return Refused(RdKafka::err2str(code));
    default:
      return errors::New(RdKafka::err2str(code));
  }
}

// Settings shared by the producer and the consumers.
errors::Error Common(RdKafka::Conf& conf, const KafkaConfig& config) {
  std::string err;
  std::string brokers;
  for (size_t i = 0; i < config.Brokers.size(); ++i) {
    if (i > 0) brokers += ",";
    brokers += config.Brokers[i];
  }
  const std::string version = config.Version.empty() ? "0.10.2.0" : config.Version;
  const std::pair<const char*, std::string> settings[] = {
      {"bootstrap.servers", brokers},
      {"broker.version.fallback", version},
  };
  for (const auto& [k, v] : settings) {
    if (conf.set(k, v, err) != RdKafka::Conf::CONF_OK) return errors::New(err);
  }
  if (!config.ClientID.empty() &&
      conf.set("client.id", config.ClientID, err) != RdKafka::Conf::CONF_OK) {
    return errors::New(err);
  }
  if (config.MaxOpenRequests != 0 &&
      conf.set("max.in.flight.requests.per.connection", std::to_string(config.MaxOpenRequests),
               err) != RdKafka::Conf::CONF_OK) {
    return errors::New(err);
  }
  return errors::Error();
}

// One message waiting for its delivery report. Shared by the publisher and the report: a
// publisher that gave up at its deadline leaves the report something to write to.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
};

class DeliveryReports : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& message) override {
    std::unique_ptr<std::shared_ptr<Pending>> owner(
        static_cast<std::shared_ptr<Pending>*>(message.msg_opaque()));
    if (!owner) return;
    Pending& p = **owner;
    std::lock_guard lock(p.mu);
    p.err = message.err();
    p.done = true;
    p.cv.notify_all();
  }
};

class KafkaBus;

// One Consume call: its context, consumer, and the threads that run it.
struct Subscription {
  std::vector<std::string> parts;
  std::string topicString;
  std::optional<std::regex> pattern;  // topicString compiled once for every message
  int splitN = 0;
  Handler handler;
  logger::Context ctx;
  std::unique_ptr<RdKafka::KafkaConsumer> consumer;
  std::mutex mu;
  errors::Error error;  // guarded by mu: what ended the session, if it failed
  std::thread thread;   // the session, then the owners' notification
  std::atomic<bool> finished{false};
};

// Logs the session's start and end; the end cancels the subscription's context, which starts
// the supervisor's notification pass.
class Rebalance : public RdKafka::RebalanceCb {
 public:
  explicit Rebalance(Subscription* sub) : sub_(sub) {}
  void rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& partitions) override {
    // librdkafka does not expose the group generation; -1 stands for it.
    if (err == RdKafka::ERR__ASSIGN_PARTITIONS) {
      logger::Infof("kafka handler setup,topic:%s,MemberID:%s,GenerationID:%d",
                    PartsText(sub_->parts), consumer->memberid(), -1);
      consumer->assign(partitions);
      return;
    }
    logger::Infof("kafka handler cleanup,topic:%s,MemberID:%s,GenerationID:%d",
                  PartsText(sub_->parts), consumer->memberid(), -1);
    consumer->unassign();
    sub_->ctx.Cancel();
  }

 private:
  Subscription* sub_;
};

class KafkaBus : public MQ {
 public:
  explicit KafkaBus(const KafkaConfig& config) : config_(config) {}

  ~KafkaBus() override { Close(); }

  errors::Error Open() {
    std::unique_lock lock(lock_);
    std::string err;
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    if (auto e = Common(*conf, config_)) return e;
    if (conf->set("dr_cb", &reports_, err) != RdKafka::Conf::CONF_OK) return errors::New(err);
    // Each publish waits for its own acknowledgement: holding messages back to batch them
    // (librdkafka waits 5 ms by default) would only add that wait to every publish.
    if (conf->set("linger.ms", "0", err) != RdKafka::Conf::CONF_OK) return errors::New(err);
    partitioner_ = NewPartitioner(config_.Balancer);
    topic_conf_.reset(RdKafka::Conf::create(RdKafka::Conf::CONF_TOPIC));
    if (topic_conf_->set("partitioner_cb", partitioner_.get(), err) != RdKafka::Conf::CONF_OK) {
      return errors::New(err);
    }
    client_.reset(RdKafka::Producer::create(conf.get(), err));
    if (!client_) return errors::Errorf("创建kafka客户端错误:%w", errors::New(err));
    // Reach the cluster now, as a client that connects at creation would.
    RdKafka::Metadata* md = nullptr;
    const auto rc = client_->metadata(true, nullptr, &md, kMetadataTimeoutMs);
    delete md;
    if (rc != RdKafka::ERR_NO_ERROR) {
      client_.reset();
      return errors::Errorf("创建kafka客户端错误:%w", KafkaError(rc));
    }
    poller_ = std::thread([this] {
      while (!stop_polling_) {
        client_->poll(100);
        Reap(false);
      }
    });
    return errors::Error();
  }

  void Close() {
    std::call_once(closed_, [this] {
      publishQueue_.Stop();
      logger::Infof("关闭kafka客户端");
      std::list<std::shared_ptr<Subscription>> subs;
      {
        std::unique_lock lock(lock_);
        closing_ = true;
        subs.swap(subs_);
      }
      closing_cv_.notify_all();
      for (auto& s : subs) s->ctx.Cancel();
      for (auto& s : subs) {
        if (s->thread.joinable()) s->thread.join();
      }
      if (client_) {
        client_->flush(5000);
        stop_polling_ = true;
        if (poller_.joinable()) poller_.join();
        Reap(true);
        topics_.clear();
        client_.reset();
      }
    });
  }

  void Callback(std::shared_ptr<mq::Callback> callback) override {
    std::unique_lock lock(lock_);
    callbacks_.push_back(std::move(callback));
  }

  void PublishAsync(const logger::Context& ctx, const std::vector<std::string>& parts,
                    std::string_view payload, Done done) override {
    publishQueue_.Publish(ctx, parts, payload, std::move(done));
  }

  errors::Error Publish(const logger::Context& ctx, const std::vector<std::string>& parts,
                        std::string_view payload) override {
    if (parts.empty()) return errors::New("topic为空");
    const std::string& name = parts[0];
    // The parts after the topic, joined with "/"; a single part is its own key.
    std::string key = parts.size() == 1 ? parts[0] : parts[1];
    for (size_t i = 2; i < parts.size(); ++i) key.append("/").append(parts[i]);
    RdKafka::Topic* topic = nullptr;
    {
      std::unique_lock lock(lock_);
      if (!client_) return errors::New("客户端为空");
      auto& t = topics_[name];
      if (!t) {
        std::string err;
        t.reset(RdKafka::Topic::create(client_.get(), name, topic_conf_.get(), err));
        if (!t) return errors::Errorf("创建生产者错误:%w", errors::New(err));
      }
      topic = t.get();
    }
    if (ctx.Done()) return ctx.Err();
    auto pending = std::make_shared<Pending>();
    auto owner = std::make_unique<std::shared_ptr<Pending>>(pending);
    const std::int32_t partition =
        config_.Partition ? *config_.Partition : RdKafka::Topic::PARTITION_UA;
    const auto rc =
        client_->produce(topic, partition, RdKafka::Producer::RK_MSG_COPY,
                         const_cast<char*>(payload.data()), payload.size(), &key, owner.get());
    if (rc != RdKafka::ERR_NO_ERROR) return errors::Errorf("发送消息错误:%w", KafkaError(rc));
    (void)owner.release();  // the delivery report owns it now
    // Until the report, or the caller's deadline or cancellation, whichever comes first.
    std::unique_lock lock(pending->mu);
    if (!utils::WaitUntil(ctx, pending->cv, lock, std::chrono::steady_clock::time_point::max(),
                          [&] { return pending->done; })) {
      return ctx.Err() ? ctx.Err() : logger::ErrCanceled();
    }
    if (pending->err != RdKafka::ERR_NO_ERROR) {
      return errors::Errorf("发送消息错误:%w", KafkaError(pending->err));
    }
    return errors::Error();
  }

  errors::Error Consume(const logger::Context& ctx, const std::vector<std::string>& parts,
                        int split, Handler handler) override {
    if (parts.empty()) return errors::New("topic为空");
    auto sub = std::make_shared<Subscription>();
    sub->parts = parts;
    sub->topicString = Join(parts, "/");
    sub->pattern = MqttPattern(sub->topicString);
    sub->splitN = split;
    sub->handler = std::move(handler);
    sub->ctx = ctx.WithCancel();
    auto rebalance = std::make_shared<Rebalance>(sub.get());

    std::string err;
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    errors::Error bad = Common(*conf, config_);
    const std::pair<const char*, std::string> settings[] = {
        {"group.id", config_.GroupID},
        // A message counts as consumed once handled (matching or not), not when fetched.
        {"enable.auto.offset.store", "false"},
        {"enable.auto.commit",
         !config_.AutoCommit || *config_.AutoCommit ? std::string("true") : std::string("false")},
    };
    for (const auto& [k, v] : settings) {
      if (!bad && conf->set(k, v, err) != RdKafka::Conf::CONF_OK) bad = errors::New(err);
    }
    if (!bad && conf->set("rebalance_cb", rebalance.get(), err) != RdKafka::Conf::CONF_OK) {
      bad = errors::New(err);
    }
    if (!bad) {
      sub->consumer.reset(RdKafka::KafkaConsumer::create(conf.get(), err));
      if (!sub->consumer) bad = errors::New(err);
    }
    if (!bad) {
      const auto rc = sub->consumer->subscribe({parts[0]});
      if (rc != RdKafka::ERR_NO_ERROR) bad = KafkaError(rc);
    }
    if (bad) return errors::Errorf("创建消费者错误:%w", bad);

    std::unique_lock lock(lock_);
    if (closing_) return errors::Errorf("创建消费者错误:%w", errors::New("client closed"));
    sub->thread = std::thread([this, sub, rebalance] {
      Run(*sub);
      Supervise(*sub);
      sub->finished = true;
    });
    subs_.push_back(sub);
    return errors::Error();
  }

  errors::Error UnSubscription(const logger::Context&,
                               const std::vector<std::string>& parts) override {
    if (parts.empty()) return errors::New("topic为空");
    return errors::Error();
  }

 private:
  // The consumption session: until the subscription's context ends or the group fails.
  void Run(Subscription& sub) {
    logger::Infof("订阅数据,topic:%s", sub.parts[0]);
    while (!sub.ctx.Done()) {
      std::unique_ptr<RdKafka::Message> msg(sub.consumer->consume(100));
      switch (msg->err()) {
        case RdKafka::ERR_NO_ERROR:
          handlerMessage(sub, *msg);
          break;
        case RdKafka::ERR__TIMED_OUT:
        case RdKafka::ERR__PARTITION_EOF:
          break;
        default: {
          auto e = KafkaError(msg->err());
          logger::Errorf("订阅数据,收到错误,topic:%s,错误:%v", sub.parts[0], e);
          {
            std::lock_guard lock(sub.mu);
            if (!sub.error) sub.error = e;
          }
          sub.ctx.Cancel();
          break;
        }
      }
    }
    logger::Infof("订阅数据,上下文消费错误停止,topic:%s", sub.parts[0]);
    sub.consumer->close();
  }

  void handlerMessage(Subscription& sub, RdKafka::Message& msg) {
    const std::string key = msg.key() != nullptr ? *msg.key() : std::string();
    const std::string topic = msg.topic_name() + "/" + key;
    if (Matches(sub.pattern, topic)) {
      sub.handler(topic, SplitN(topic, '/', sub.splitN),
                  std::string(static_cast<const char*>(msg.payload()), msg.len()));
    }
    std::vector<RdKafka::TopicPartition*> offsets{
        RdKafka::TopicPartition::create(msg.topic_name(), msg.partition(), msg.offset() + 1)};
    sub.consumer->offsets_store(offsets);
    RdKafka::TopicPartition::destroy(offsets);
  }

  // After the session ended: lets the owners subscribe again. The observers run without the
  // client's lock, so that they may call back into the client.
  void Supervise(Subscription& sub) {
    errors::Error failure;
    {
      std::lock_guard lock(sub.mu);
      failure = sub.error;
    }
    if (failure) {
      logger::Errorf("订阅数据错误,收到管道信息,topic:%s,错误:%v", PartsText(sub.parts), failure);
    } else {
      logger::Infof("订阅数据,发起停止,topic:%s", PartsText(sub.parts));
    }
    std::vector<std::shared_ptr<mq::Callback>> callbacks;
    {
      std::unique_lock lock(lock_);
      // A pause before the owners subscribe again, cut short by Close.
      closing_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return closing_; });
      if (closing_) return;
      callbacks = callbacks_;
    }
    logger::Infof("lost callback");
    for (const auto& cb : callbacks) {
      if (auto err = cb->Lost(*this)) logger::Fatalf("lost callback err, %s", err);
    }
    logger::Infof("connect callback");
    for (const auto& cb : callbacks) {
      if (auto err = cb->Connect(*this)) logger::Fatalf("connect callback err, %s", err);
    }
  }

  // Joins the threads of subscriptions that have ended (all of them when `all`).
  void Reap(bool all) {
    std::list<std::shared_ptr<Subscription>> done;
    {
      std::unique_lock lock(lock_);
      for (auto it = subs_.begin(); it != subs_.end();) {
        if (all || (*it)->finished) {
          done.push_back(*it);
          it = subs_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& s : done) {
      if (s->thread.joinable()) s->thread.join();
    }
  }

  const KafkaConfig config_;
  std::shared_mutex lock_;  // guards client creation, topics_, subs_ and callbacks_
  std::unique_ptr<RdKafka::Producer> client_;
  DeliveryReports reports_;
  std::unique_ptr<RdKafka::PartitionerCb> partitioner_;
  std::unique_ptr<RdKafka::Conf> topic_conf_;
  // Produced through Topic objects made with the partitioner: librdkafka applies a custom
  // partitioner only through them.
  std::unordered_map<std::string, std::unique_ptr<RdKafka::Topic>> topics_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  std::list<std::shared_ptr<Subscription>> subs_;
  bool closing_ = false;
  std::condition_variable_any closing_cv_;
  std::atomic<bool> stop_polling_{false};
  std::thread poller_;
  std::once_flag closed_;
  // Publishes handed over by the network threads; declared last, so that it ends first.
  PublishQueue publishQueue_{
      [this](const logger::Context& ctx, const std::vector<std::string>& parts,
             std::string_view payload) { return Publish(ctx, parts, payload); }};
};

}  // namespace

errors::Error CheckKafkaSettings(const KafkaConfig& config) {
  if (config.Brokers.empty()) return errors::New("kafka地址为空");
  if (!config.Version.empty() && !ValidVersion(config.Version)) {
    return errors::Errorf("解析kafka的version错误:%w",
                          errors::New("invalid version `" + config.Version + "`"));
  }
  return errors::Error();
}

errors::Result<Bus> NewKafkaClient(const KafkaConfig& config) {
  if (auto err = CheckKafkaSettings(config)) return err;
  auto bus = std::make_unique<KafkaBus>(config);
  if (auto err = bus->Open()) return err;
  KafkaBus* raw = bus.get();
  return Bus{std::move(bus), [raw] { raw->Close(); }};
}

}  // namespace sdk::conn::mq
