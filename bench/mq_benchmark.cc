// Publish throughput of the bus backends side by side: MQTT to a local mosquitto against a plain
// Paho C publish loop doing the same (QoS 0, wait for completion), Kafka to librdkafka's mock
// cluster and RabbitMQ to a local server, each from 1 and 4 threads.

#include <MQTTAsync.h>
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "fixtures/kafka_mock.h"
#include "fixtures/mosquitto.h"
#include "fixtures/rabbitmq.h"
#include "sdk/conn/mq/kafka.h"
#include "sdk/conn/mq/mqtt.h"
#include "sdk/conn/mq/rabbit.h"

namespace {

using sdk::conn::mq::Bus;

fixtures::Mosquitto& Broker() {
  // Started on first use and never deleted, so no destructor stops it at exit while the clients,
  // also kept, still refer to it. OurBus and PlainClient both take their port from here and so
  // talk to the same broker.
  static auto* broker = new fixtures::Mosquitto();
  return *broker;
}

const std::string kPayload(120, 'x');

Bus& OurBus() {
  // One bus serves all benchmark threads. Initialisation of a local static runs once, and other
  // threads calling in meanwhile wait for it. A failure aborts, as there is no benchmark state
  // here to report it through.
  static Bus* bus = [] {
    sdk::conn::mq::MQTTConfig c;
    c.Host = "127.0.0.1";
    c.Port = Broker().port();
    auto made = sdk::conn::mq::NewMQTTClient(c);
    if (!made.ok()) std::abort();
    return new Bus(std::move(made).value());
  }();
  return *bus;
}

MQTTAsync PlainClient() {
  static MQTTAsync client = [] {
    MQTTAsync c;
    MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer;
    // Far more than is needed at once: a publishing thread waits for its message to complete, so
    // four threads have at most four outstanding.
    co.maxBufferedMessages = 65536;
    std::string uri = "tcp://127.0.0.1:" + std::to_string(Broker().port());
    if (MQTTAsync_createWithOptions(&c, uri.c_str(), "", MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                    &co) != MQTTASYNC_SUCCESS) {
      std::abort();
    }
    MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
    opts.cleansession = 1;
    MQTTAsync_token token = 0;
    opts.context = nullptr;
    if (MQTTAsync_connect(c, &opts) != MQTTASYNC_SUCCESS) std::abort();
    // MQTTAsync_connect only starts the handshake, so the connection is polled for: 500 tries of
    // 10 ms give it about 5 s.
    for (int i = 0; i < 500 && !MQTTAsync_isConnected(c); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (void)token;
    return c;
  }();
  return client;
}

void BM_BusPublish(benchmark::State& state) {
  Bus& bus = OurBus();
  logger::Context ctx;
  for (auto _ : state) {
    if (auto err = bus.mq->Publish(ctx, {"bench", "bus"}, kPayload)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Real time is used because a publish may spend its time waiting, which CPU time would leave out
// of the rate.
BENCHMARK(BM_BusPublish)->Threads(1)->Threads(4)->UseRealTime();

// Completion of one send, signalled from the client's callback thread.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. It also records a signal that comes before the sender starts to wait, which the
  // condition variable alone would lose.
  bool done = false;
  static void OnSuccess(void* ctx, MQTTAsync_successData*) { Signal(ctx); }
  // A failed send signals too; otherwise its sender would wait forever.
  static void OnFailure(void* ctx, MQTTAsync_failureData*) { Signal(ctx); }
  static void Signal(void* ctx) {
    auto* d = static_cast<Done*>(ctx);
    std::lock_guard lock(d->mu);
    d->done = true;
    // Notifies with the lock still held: Done lives on the sender's stack, and the sender must
    // take mu again before it can return from the wait and destroy cv.
    d->cv.notify_one();
  }
};

void BM_PlainPahoPublish(benchmark::State& state) {
  MQTTAsync c = PlainClient();
  for (auto _ : state) {
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = const_cast<char*>(kPayload.data());
    msg.payloadlen = static_cast<int>(kPayload.size());
    msg.qos = 0;
    // A new one per message, so done starts out false. Its address goes to the callback, so this
    // scope must not end before the callback has run; the wait below ensures that.
    Done done;
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    ro.onSuccess = &Done::OnSuccess;
    ro.onFailure = &Done::OnFailure;
    ro.context = &done;
    // A refused send gets no callback, so this path leaves without waiting.
    if (MQTTAsync_sendMessage(c, "bench/plain", &msg, &ro) != MQTTASYNC_SUCCESS) {
      state.SkipWithError("send failed");
      break;
    }
    std::unique_lock lock(done.mu);
    done.cv.wait(lock, [&] { return done.done; });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainPahoPublish)->Threads(1)->Threads(4)->UseRealTime();

Bus& KafkaBus() {
  static Bus* bus = [] {
    // Kept for the life of the process, since the bus made from its address is never deleted
    // either.
    static auto* cluster = new fixtures::KafkaMock();
    sdk::conn::mq::KafkaConfig c;
    c.Brokers = {cluster->bootstraps()};
    auto made = sdk::conn::mq::NewKafkaClient(c);
    if (!made.ok()) std::abort();
    return new Bus(std::move(made).value());
  }();
  return *bus;
}

Bus& RabbitBus() {
  static Bus* bus = [] {
    static auto* server = new fixtures::RabbitMQ();
    // Checked before the port is used, so a server that did not come up ends the run here.
    if (!server->ready()) std::abort();
    sdk::conn::mq::RabbitMQConfig c;
    c.Host = "127.0.0.1";
    c.Port = server->port();
    c.Username = "guest";
    c.Password = "guest";
    c.VHost = "/";
    // A topic exchange that RabbitMQ declares in every virtual host, so the benchmark need not
    // create one.
    c.Exchange = "amq.topic";
    auto made = sdk::conn::mq::NewRabbitClient(c);
    if (!made.ok()) std::abort();
    return new Bus(std::move(made).value());
  }();
  return *bus;
}

// A point-shaped publish through a backend, from each benchmark thread.
template <Bus& (*Backend)()>
void BM_BackendPublish(benchmark::State& state) {
  // The backend is a function, not an object, so its server starts only when a benchmark using it
  // runs; one filtered out starts nothing. The call stands before the loop, which keeps start-up
  // out of the timing.
  Bus& bus = Backend();
  logger::Context ctx;
  for (auto _ : state) {
    if (auto err = bus.mq->Publish(ctx, {"data", "p", "t", "d"}, kPayload)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Kafka: every publish waits for the broker's acknowledgement of the produce request.
BENCHMARK(BM_BackendPublish<KafkaBus>)
    ->Name("BM_KafkaPublish")
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
// RabbitMQ: every publish opens and closes its own channel, as the backend does.
BENCHMARK(BM_BackendPublish<RabbitBus>)
    ->Name("BM_RabbitPublish")
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

}  // namespace
