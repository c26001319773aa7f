// The built program under trouble from outside: brokers and the manager going away and coming
// back while data flows, a broker that never answers, and scripts that never return. The
// driver keeps its head: it recovers, holds up nobody else and leaks nothing.

#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "fixtures/kafka_mock.h"
#include "fixtures/kafka_reader.h"
#include "fixtures/rabbitmq.h"
#include "internal/services/driver_fixture.h"
#include "sdk/conn/mq/rabbit.h"

namespace {

using fixtures::Device;
using fixtures::FakeManager;
using fixtures::Mosquitto;
using fixtures::Process;
using fixtures::Quote;
using fixtures::Subscriber;
using namespace std::chrono_literals;

constexpr const char* kOk = R"({"code":200,"error":"","result":null})";

// The payload spin makes the parse and response handlers loop forever, and other payloads parse to
// one fixed point for id n1, so the tests count points and do not look at values. _state outlives
// a reconnect: it counts the connections and carries the flag that arms the on-connect loop.
const char* kScript = R"js(
function OnConnectHandle() {
  _state.connects = (_state.connects || 0) + 1;
  logger.Info("connects=" + _state.connects);
  if (_state.spinOnConnect) { while (true) {} }
}
function ParseHandle(topic, payload) {
  var t = payload.toString();
  if (t === "spin") { while (true) {} }
  return [{id: "n1", values: {d1: 1}, time: 1}];
}
function CommandHandle(topic, id, cmd) {
  if (cmd.name === "spin") { while (true) {} }
  if (cmd.name === "spinOnConnect") { _state.spinOnConnect = true; }
  return {sendTopic: "dev/cmd", sendData: cmd.name, result: "sent"};
}
function ResponseHandle(client, topic, payload) {
  if (payload.toString() === "spin") { while (true) {} }
  logger.Info("response " + payload.toString());
  return "";
})js";

// Builds one table with device n1 and tag d1, the names the script's point uses. Its command
// listens for answers on resp/ plus the table id, so t1 is reached at resp/t1.
std::string Table(const std::string& id, const std::string& server, const std::string& topic) {
  return R"({"id":")" + id + R"(","project":"p1","device":{"tags":[{"id":"d1"}],"settings":)" +
         R"({"server":")" + server + R"(","topic":")" + topic + R"(","javascript":)" +
         Quote(kScript) + R"(},"commands":[{"name":"c","ops":[{"responseTopic":"resp/)" + id +
         R"("}]}]},"devices":[{"id":"n1"}]})";
}

std::string Instance(const std::string& tables) {
  return R"({"tables":[)" + tables + "]}";
}

std::string Server(const Mosquitto& m) {
  return "tcp://127.0.0.1:" + std::to_string(m.port());
}

// The error code overloads keep a failing listing from throwing: a directory that cannot be opened
// counts 0, and an error on the way ends the count there. Entries of /proc can vanish while they
// are read.
size_t Entries(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

class Chaos : public fixtures::DriverTest {
 protected:
  size_t Threads() const { return Entries("/proc/" + std::to_string(driver_->pid()) + "/task"); }
  // Read from the test's process, so the listing itself opens no descriptor in the driver.
  size_t Fds() const { return Entries("/proc/" + std::to_string(driver_->pid()) + "/fd"); }

  // Publishes on `topic` until `arrived` says the point came through.
  static bool PublishUntil(const Mosquitto& broker, const std::string& topic,
                           const std::function<bool()>& arrived, std::chrono::seconds limit = 30s) {
    Device dev(broker.uri());
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // Sent again on each turn, since a message may go out before the driver has subscribed. With
      // a limit of 30 s and 300 ms per wait that is about 100 tries.
      dev.Publish(topic, "x");
      if (Process::WaitFor(arrived, 300ms)) return true;
    }
    return false;
  }
};

// The device broker killed and started again, again and again, while data flows: every time
// the table subscribes again and runs its on-connect script; no thread or descriptor is left
// behind.
TEST_F(Chaos, DeviceBrokerRestartedWhileDataFlows) {
  RunDriver();
  Subscriber bus(bus_.uri(), "data/#");
  ASSERT_EQ(Start(Instance(Table("t1", Server(devices_), "dev/data"))), kOk);
  ASSERT_TRUE(WaitLog("connects=1")) << Log();
  size_t points = 0;
  // Asks for one message beyond those counted and then moves the mark up: with 3 counted and 5
  // received it becomes 5, and the next call needs a sixth. Each round thus needs a new point.
  auto more = [&] {
    const size_t n = bus.WaitFor(points + 1, 10ms).size();
    if (n <= points) return false;
    points = n;
    return true;
  };
  ASSERT_TRUE(PublishUntil(devices_, "dev/data", more)) << Log();
  // Measured after the first point, when the connections and threads of the data path are up;
  // earlier figures would be too low to compare with.
  const size_t threads = Threads();
  const size_t fds = Fds();
  // The first connection logged 1, so the five restarts are numbered 2 to 6.
  for (int round = 2; round <= 6; ++round) {
    devices_.Restart();
    ASSERT_TRUE(WaitLog("connects=" + std::to_string(round), 1, 30s)) << Log();
    ASSERT_TRUE(PublishUntil(devices_, "dev/data", more)) << "round " << round;
  }
  // Old connections may take a moment to wind down, hence the wait; fewer than at the start is
  // fine too.
  EXPECT_TRUE(Process::WaitFor([&] { return Threads() <= threads && Fds() <= fds; }, 10s))
      << "threads " << threads << " -> " << Threads() << ", descriptors " << fds << " -> " << Fds();
}

// The manager killed and started again on its port: devices keep flowing meanwhile, and the
// link comes back with all its streams.
TEST_F(Chaos, ManagerRestartedWhileDataFlows) {
  auto manager = std::make_unique<FakeManager>();
  const int port = manager->port();
  dir_.Write("config",
             "serviceId: s1\ndriver: {id: d1, name: n1}\nproject: p1\n"
             "mq: {mqtt: {host: 127.0.0.1, port: " +
                 std::to_string(bus_.port()) + "}}\ndriverGrpc: {host: 127.0.0.1, port: " +
                 std::to_string(port) + ", waitTime: 200ms}\n");
  driver_ = std::make_unique<Process>(
      fixtures::DriverBinary(), std::vector<std::string>{"--config", dir_.path()},
      std::map<std::string, std::string>{},
      std::vector<std::string>{"PROJECT", "SERVICEID", "GROUPID", "CONFIG", "VM"});
  ASSERT_TRUE(Process::WaitFor([&] { return manager->OpenStreams() == 7; }, 20s)) << Log();
  ::driver::StartRequest start;
  start.set_request("st1");
  start.set_config(Instance(Table("t1", Server(devices_), "dev/data")));
  ASSERT_TRUE(manager->start.Send(start));
  ASSERT_TRUE(manager->start.Await("st1"));
  Subscriber bus(bus_.uri(), "data/#");
  ASSERT_TRUE(PublishUntil(devices_, "dev/data", [&] { return !bus.WaitFor(1, 10ms).empty(); }));
  manager.reset();
  // The manager is away: points still reach the bus.
  const size_t before = bus.WaitFor(1, 10ms).size();
  EXPECT_TRUE(PublishUntil(devices_, "dev/data",
                           [&] { return bus.WaitFor(before + 1, 10ms).size() > before; }));
  // The driver knows only the configured port, so the new manager must take the same one.
  manager = std::make_unique<FakeManager>(port);
  EXPECT_TRUE(Process::WaitFor([&] { return manager->OpenStreams() == 7; }, 30s)) << Log();
  ::driver::SchemaRequest schema;
  // Open streams alone do not show that they work, so a request must be answered over the new
  // link.
  schema.set_request("s-after");
  ASSERT_TRUE(manager->schema.Send(schema));
  EXPECT_TRUE(manager->schema.Await("s-after"));
  driver_->Signal(SIGTERM);
  EXPECT_EQ(driver_->Wait(20s).exit_status, 0);
  driver_.reset();
}

// A broker that accepts the connection and never says a word holds up neither the start
// answer nor the other tables.
TEST_F(Chaos, ASilentBrokerHoldsUpNoOne) {
  fixtures::HeldPort silent;  // listens, never answers
  const std::string mute = "tcp://127.0.0.1:" + std::to_string(silent.port());
  RunDriver();
  Subscriber bus(bus_.uri(), "data/#");
  const auto start = std::chrono::steady_clock::now();
  // The silent table comes first, so a start that connected tables one after another would keep
  // the live one waiting.
  ASSERT_EQ(Start(Instance(Table("mute", mute, "m/data") + "," +
                           Table("live", Server(devices_), "dev/data"))),
            kOk);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(PublishUntil(
      devices_, "dev/data", [&] { return !bus.WaitFor(1, 10ms).empty(); }, 10s))
      << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A script that never returns, in each kind of handler: it is interrupted at the script time
// limit, said so, and the table goes on serving.
TEST_F(Chaos, RunawayScriptsInEveryHandler) {
  RunDriver("log: {level: 5}\n", {{"SCRIPTTIMEOUT", "300ms"}});
  Subscriber bus(bus_.uri(), "data/#");
  ASSERT_EQ(Start(Instance(Table("t1", Server(devices_), "dev/data"))), kOk);
  // The messages that spin are sent once, not repeated, so the table must have subscribed first.
  ASSERT_TRUE(WaitLog("订阅指令响应, 设备表=t1")) << Log();
  auto dev = std::make_unique<Device>(devices_.uri());
  // Parse.
  dev->Publish("dev/data", "spin");
  ASSERT_TRUE(WaitLog("报文解析: 数据处理脚本执行失败, 脚本执行超时: 设备表=t1")) << Log();
  // Command.
  ::driver::RunRequest run;
  run.set_request("r1");
  run.set_tableid("t1");
  run.set_id("n1");
  run.set_serialno("sn1");
  // The op's param reaches the script as cmd.name, which picks the endless branch.
  run.set_command(R"({"ops":[{"param":"spin"}]})");
  ASSERT_TRUE(manager_.run.Send(run));
  auto spun = manager_.run.Await("r1", 15s);
  ASSERT_TRUE(spun);
  EXPECT_NE(spun->message().find("脚本执行超时"), std::string::npos) << spun->message();
  // Response.
  dev->Publish("resp/t1", "spin");
  ASSERT_TRUE(WaitLog("指令响应脚本处理数据包失败")) << Log();
  // On-connect: armed by a command, the next connection's hook spins.
  run.set_request("r-arm");
  run.set_command(R"({"ops":[{"param":"spinOnConnect"}]})");
  ASSERT_TRUE(manager_.run.Send(run));
  ASSERT_TRUE(manager_.run.Await("r-arm", 15s));
  // The command only set the flag; it takes a new connection to run the hook that reads it.
  devices_.Restart();
  ASSERT_TRUE(WaitLog("mqtt客户端: 调用onConnect脚本失败, 设备表=t1", 1, 30s)) << Log();
  // Logged once at the start, so a count of 2 shows that the table subscribed again although its
  // hook failed.
  ASSERT_TRUE(WaitLog("订阅指令响应, 设备表=t1", 2, 30s)) << Log();
  dev = std::make_unique<Device>(devices_.uri());
  // Everything still served after the runaways.
  run.set_request("r2");
  run.set_command(R"({"ops":[{"param":"ok"}]})");
  ASSERT_TRUE(manager_.run.Send(run));
  auto ok = manager_.run.Await("r2", 15s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->message(), R"({"code":200,"error":"","result":"sent"})");
  dev->Publish("resp/t1", "fine");
  EXPECT_TRUE(WaitLog("response fine")) << Log();
  // So far dev/data has carried only spin, which yields no point, so the first point on the bus
  // shows that parsing works again.
  EXPECT_TRUE(PublishUntil(devices_, "dev/data", [&] { return !bus.WaitFor(1, 10ms).empty(); }));
}

// The platform bus restarted under the driver, for each kind of bus: points flow again.
class BusChaos : public Chaos, public ::testing::WithParamInterface<std::string> {};

TEST_P(BusChaos, PointsFlowAgainAfterTheBusRestarts) {
  const std::string kind = GetParam();
  if (kind == "kafka") SKIP_KAFKA_CLIENTS_UNDER_TSAN();
  std::unique_ptr<fixtures::RabbitMQ> rabbit;
  std::unique_ptr<fixtures::KafkaMock> kafka;
  std::string extra;
  if (kind == "rabbit") {
    rabbit = std::make_unique<fixtures::RabbitMQ>();
    ASSERT_TRUE(rabbit->ready());
    extra = "mq: {type: rabbit, rabbit: {host: 127.0.0.1, port: " + std::to_string(rabbit->port()) +
            ", username: guest, password: guest, exchange: platform}}\n";
  } else if (kind == "kafka") {
    kafka = std::make_unique<fixtures::KafkaMock>();
    kafka->CreateTopic("data", 1);
    extra = "mq: {type: kafka, kafka: {brokers: [\"" + kafka->bootstraps() + "\"]}}\n";
  }
  // What reached the bus, read the bus's own way.
  std::atomic<int> points{0};
  std::unique_ptr<Subscriber> mqtt_reader;
  sdk::conn::mq::Bus rabbit_reader;
  std::unique_ptr<RdKafka::KafkaConsumer> kafka_reader;
  std::atomic<bool> reading{true};
  std::thread kafka_thread;
  if (kind == "rabbit") {
    auto made = sdk::conn::mq::NewRabbitClient(fixtures::GuestConfig(*rabbit));
    ASSERT_TRUE(made.ok()) << made.error().Text();
    rabbit_reader = std::move(made).value();
    const auto ctx = sdk::conn::mq::WithQueue(
        sdk::conn::mq::WithExchange(logger::Context(), "platform"), "chaos");
    ASSERT_FALSE(
        rabbit_reader.mq->Consume(ctx, {"data", "#"}, -1, [&](auto&, auto&, auto&) { ++points; }));
  } else if (kind == "kafka") {
    std::string err;
    kafka_reader = fixtures::KafkaReader(kafka->bootstraps(), "chaos", "data", err);
    ASSERT_TRUE(kafka_reader) << err;
    kafka_thread = std::thread([&] {
      while (reading) {
        // Waits 100 ms at most, so the loop soon sees reading turn false. A wait that ends without
        // a message also gives a Message, with an error set, so only those without one count.
        std::unique_ptr<RdKafka::Message> m(kafka_reader->consume(100));
        if (m->err() == RdKafka::ERR_NO_ERROR) ++points;
      }
    });
  }
  RunDriver(extra);
  if (kind == "mqtt") mqtt_reader = std::make_unique<Subscriber>(bus_.uri(), "data/#");
  auto count = [&] {
    // No million messages will come, so this waits the full 10 ms and gives the number received so
    // far.
    return kind == "mqtt" ? static_cast<int>(mqtt_reader->WaitFor(1000000, 10ms).size())
                          : points.load();
  };
  ASSERT_EQ(Start(Instance(Table("t1", Server(devices_), "dev/data"))), kOk);
  ASSERT_TRUE(PublishUntil(devices_, "dev/data", [&] { return count() > 0; })) << Log();
  if (kind == "mqtt") {
    bus_.Restart();
    // The old subscriber's connection went down with the bus. The new one starts at zero, which is
    // why before is 0 for mqtt.
    mqtt_reader = std::make_unique<Subscriber>(bus_.uri(), "data/#");
  } else if (kind == "rabbit") {
    // stop_app stops the broker but leaves its node running, so start_app can bring it back; empty
    // output counts as failure.
    ASSERT_FALSE(rabbit->Ctl({"stop_app"}).empty());
    ASSERT_FALSE(rabbit->Ctl({"start_app"}).empty());
  } else {
    kafka->SetBrokerDown(1, true);
    kafka->SetBrokerDown(1, false);
  }
  // Read after the bus is back: with 3 points counted, a fourth is needed.
  const int before = kind == "mqtt" ? 0 : count();
  EXPECT_TRUE(PublishUntil(
      devices_, "dev/data", [&] { return count() > before; }, 60s))
      << Log();
  // The order matters: the flag ends the loop, the join waits for its last consume, and only then
  // may the consumer be closed.
  reading = false;
  if (kafka_thread.joinable()) kafka_thread.join();
  if (kafka_reader) kafka_reader->close();
  if (rabbit_reader.release) rabbit_reader.release();
}

// Runs the test once per bus and ends its name with the kind, such as /kafka.
INSTANTIATE_TEST_SUITE_P(Buses, BusChaos, ::testing::Values("mqtt", "rabbit", "kafka"),
                         [](const auto& info) { return info.param; });

}  // namespace
