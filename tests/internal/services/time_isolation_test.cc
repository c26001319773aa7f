// Time isolation through the built program and real brokers: no table, script or bus holds a
// thread that other tables need. The packaged bus settings (acknowledged publishes, a spool)
// deliver at once; a table that holds its engine instance is moved apart, and its neighbours
// keep flowing; a looping top level without a time limit neither hangs a start nor a stop.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/services/driver_fixture.h"

namespace {

using fixtures::Device;
using fixtures::Process;
using fixtures::Quote;
using fixtures::Subscriber;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kOk = R"({"code":200,"error":"","result":null})";

// Returns the message's number as the point's value.
constexpr const char* kQuiet = R"js(
function ParseHandle(topic, payload) {
  var m = JSON.parse(payload.toString());
  return [{id: "n1", values: {d1: m.i}}];
})js";

// Holds its engine instance for HOLD ms in every call: a wait inside the engine, which hands
// nothing over.
constexpr const char* kHold = R"js(
var cell = new Int32Array(new SharedArrayBuffer(4));
function ParseHandle(topic, payload) {
  Atomics.wait(cell, 0, 0, HOLD);
  var m = JSON.parse(payload.toString());
  return [{id: "n1", values: {d1: m.i}}];
})js";

class TimeIsolation : public fixtures::DriverTest {
 protected:
  std::string Table(const std::string& id, const std::string& script,
                    const std::string& server = "") const {
    return R"({"id":")" + id +
           R"(","project":"p1","device":{"tags":[{"id":"d1"}],"settings":{"server":")" +
           (server.empty() ? "tcp://127.0.0.1:" + std::to_string(devices_.port()) : server) +
           R"(","topic":")" + id + R"(/data","javascript":)" + Quote(script) +
           R"(}},"devices":[{"id":"n1"}]})";
  }
  static std::string Tables(const std::vector<std::string>& tables) {
    std::string out = R"({"device":{"settings":{}},"tables":[)";
    for (size_t i = 0; i < tables.size(); ++i) out += (i > 0 ? "," : "") + tables[i];
    return out + "]}";
  }

  // Sends message `i` to `table` and notes when.
  void Send(Device& dev, const std::string& table, int i) {
    {
      std::lock_guard lock(mu_);
      sent_[{table, i}] = Clock::now();
    }
    dev.Publish(table + "/data", R"({"i":)" + std::to_string(i) + "}");
  }
  // The table and value of a point on the bus.
  static std::pair<std::string, int> PointOf(const Subscriber::Msg& m) {
    const auto at = m.topic.find("/p1/");
    const std::string table = m.topic.substr(at + 4, m.topic.rfind('/') - at - 4);
    const auto v = m.payload.find("\"d1\":");
    return {table, v == std::string::npos ? -1 : std::atoi(m.payload.c_str() + v + 5)};
  }
  // Each point's time from its message to the bus, by table and value.
  std::map<std::pair<std::string, int>, Clock::duration> Latencies(
      const std::vector<Subscriber::Msg>& got) {
    std::lock_guard lock(mu_);
    std::map<std::pair<std::string, int>, Clock::duration> out;
    for (const auto& m : got) {
      auto key = PointOf(m);
      if (auto it = sent_.find(key); it != sent_.end()) out[key] = m.at - it->second;
    }
    return out;
  }
  static size_t PointsOf(const std::vector<Subscriber::Msg>& got, const std::string& table) {
    size_t n = 0;
    for (const auto& m : got) n += PointOf(m).first == table;
    return n;
  }

  std::mutex mu_;
  std::map<std::pair<std::string, int>, Clock::time_point> sent_;
};

TEST_F(TimeIsolation, ThePackagedBusSettingsDeliverEveryPointWithinASecond) {
  // As deploy/etc/config.yaml ships it: acknowledged publishes (a spool) and a 60 s limit.
  fixtures::TempDir spool;
  mq_extra_ = ", timeout: 60s, spool: {dir: " + spool.path() + "/spool}";
  RunDriver();
  Subscriber bus(bus_.uri(), "data/#");
  ASSERT_EQ(Start(Tables({Table("t1", kQuiet), Table("t2", kQuiet)})), kOk);
  ASSERT_TRUE(WaitLog("订阅上报topic", 2)) << Log();
  Device dev(devices_.uri());
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    Send(dev, "t1", i);
    Send(dev, "t2", i);
    // Time is what is tested: each message's own latency, so they are sent spread out as a
    // device sends them, never as one burst that would measure the queue instead.
    std::this_thread::sleep_for(50ms);  // a device's pace: time is tested
  }
  auto got = bus.WaitUntil([&](const auto& g) { return g.size() >= 2 * kRounds; }, 20s);
  ASSERT_EQ(got.size(), 2u * kRounds) << Log();
  for (const auto& [point, took] : Latencies(got)) {
    EXPECT_LT(took, 1s) << point.first << " #" << point.second << " took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
  }
  EXPECT_EQ(Count("bus unavailable"), 0u) << Log();
}

TEST_F(TimeIsolation, ATableThatHoldsItsInstanceIsMovedApartAndItsNeighboursKeepFlowing) {
  RunDriver("", {{"SCRIPTTIMEOUT", "5s"}});
  Subscriber bus(bus_.uri(), "data/#");
  const std::string hold = std::string("var HOLD = 1500;") + kHold;
  ASSERT_EQ(Start(Tables({Table("hold", hold), Table("q1", kQuiet), Table("q2", kQuiet)})), kOk);
  ASSERT_TRUE(WaitLog("订阅上报topic", 3)) << Log();
  Device dev(devices_.uri());
  constexpr int kRounds = 30;
  Clock::time_point moved{};
  for (int i = 0; i < kRounds; ++i) {
    Send(dev, "hold", i);
    Send(dev, "q1", i);
    Send(dev, "q2", i);
    if (moved == Clock::time_point{} && LineWith({"设备表=hold", "移入独立脚本引擎"})) {
      moved = Clock::now();
    }
    // Time is what is tested: the quiet tables' latency while the holder runs, message by
    // message, at a device's pace.
    std::this_thread::sleep_for(100ms);  // a device's pace: time is tested
  }
  auto got = bus.WaitUntil(
      [&](const auto& g) { return PointsOf(g, "q1") >= kRounds && PointsOf(g, "q2") >= kRounds; },
      30s);
  EXPECT_EQ(PointsOf(got, "q1"), size_t{kRounds}) << Log();
  EXPECT_EQ(PointsOf(got, "q2"), size_t{kRounds}) << Log();
  ASSERT_NE(moved, Clock::time_point{}) << "the holding table was not moved apart\n" << Log();
  EXPECT_FALSE(LineWith({"设备表=q1", "移入独立脚本引擎"})) << Log();
  EXPECT_FALSE(LineWith({"设备表=q2", "移入独立脚本引擎"})) << Log();
  const auto latencies = Latencies(got);
  std::lock_guard lock(mu_);
  for (const auto& [point, took] : latencies) {
    if (point.first == "hold") continue;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    // At most one held call before the move; none after it.
    EXPECT_LT(took, 3500ms) << point.first << " #" << point.second << " took " << ms << " ms";
    if (sent_[point] > moved + 100ms) {
      EXPECT_LT(took, 500ms) << point.first << " #" << point.second << " took " << ms
                             << " ms after the move";
    }
  }
}

TEST_F(TimeIsolation, AMessageLargerThanItsTablesShareIsDroppedAsItArrives) {
  // Two tables, two queues each: a share of 4 MiB.
  RunDriver(MetricsOn(), {{"QUEUEMEMORY", "16"}});
  Subscriber bus(bus_.uri(), "data/#");
  ASSERT_EQ(Start(Tables({Table("big", kQuiet), Table("quiet", kQuiet)})), kOk);
  ASSERT_TRUE(WaitLog("订阅上报topic", 2)) << Log();
  // The huge messages go on a connection of their own, so that the quiet table's messages
  // do not queue behind 24 MB in the sender's socket: what is measured is the driver.
  Device dev(devices_.uri());
  Device big_dev(devices_.uri());
  const std::string huge = R"({"i":1,"pad":")" + std::string(24 << 20, 'x') + R"("})";
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    if (i % 5 == 0) big_dev.Publish("big/data", huge);
    Send(dev, "quiet", i);
    // Time is what is tested: each message's own latency, at a device's pace.
    std::this_thread::sleep_for(50ms);  // a device's pace: time is tested
  }
  auto got = bus.WaitUntil([&](const auto& g) { return PointsOf(g, "quiet") >= kRounds; }, 30s);
  EXPECT_EQ(PointsOf(got, "quiet"), size_t{kRounds}) << Log();
  EXPECT_EQ(PointsOf(got, "big"), 0u);
  for (const auto& [point, took] : Latencies(got)) {
    EXPECT_LT(took, 1s) << point.first << " #" << point.second << " took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
  }
  // Each counted; logged, at most once per 10 s.
  EXPECT_TRUE(WaitSample(R"(mqtt_driver_overflow_dropped_total{table="big"})", 4, 60s)) << Log();
  EXPECT_TRUE(WaitLine({"设备表big收到", "字节的报文, 超过本表的队列内存份额", "已丢弃"})) << Log();
  EXPECT_LE(Count("超过本表的队列内存份额"), 2u) << Log();
}

TEST_F(TimeIsolation, AStartWhoseNewTablesSpinAtTheTopLevelHoldsUpNoRunningTable) {
  RunDriver("", {{"SCRIPTTIMEOUT", "5s"}});
  Subscriber bus(bus_.uri(), "data/#");
  ASSERT_EQ(Start(Tables({Table("old", kQuiet)})), kOk);
  ASSERT_TRUE(WaitLog("订阅上报topic", 1)) << Log();
  Device dev(devices_.uri());
  Send(dev, "old", 0);
  ASSERT_EQ(PointsOf(bus.WaitFor(1), "old"), 1u) << Log();
  // Four new tables whose top levels spin 1.5 s each, under their time limit.
  const std::string spin =
      std::string(R"js(var t0 = Date.now(); while (Date.now() - t0 < 1500) {})js") + kQuiet;
  ::driver::StartRequest start;
  start.set_request("spin");
  start.set_config(Tables({Table("old", kQuiet), Table("s1", spin), Table("s2", spin),
                           Table("s3", spin), Table("s4", spin)}));
  ASSERT_TRUE(manager_.start.Send(start));
  // The running table's messages while the new ones are built.
  int i = 1;
  Clock::time_point built{};
  while (built == Clock::time_point{} && i < 400) {
    Send(dev, "old", i++);
    // Time is what is tested: each message's latency while the start runs, at a device's pace.
    std::this_thread::sleep_for(50ms);  // a device's pace: time is tested
    if (Count("驱动启动: 已创建") >= 2) built = Clock::now();
  }
  ASSERT_NE(built, Clock::time_point{}) << Log();
  ASSERT_GT(i, 20) << "the start was built before the running table was tried";
  // Those sent well before the swap reach the bus at once.
  std::vector<int> before;
  {
    std::lock_guard lock(mu_);
    for (int v = 1; v < i; ++v) {
      if (sent_[{"old", v}] < built - 300ms) before.push_back(v);
    }
  }
  auto got =
      bus.WaitUntil([&](const auto& g) { return PointsOf(g, "old") >= before.size() + 1; }, 20s);
  const auto latencies = Latencies(got);
  for (int v : before) {
    auto it = latencies.find({"old", v});
    ASSERT_NE(it, latencies.end()) << "#" << v << " never arrived\n" << Log();
    EXPECT_LT(it->second, 500ms)
        << "#" << v << " took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(it->second).count() << " ms";
  }
  ASSERT_TRUE(manager_.start.Await("spin", 20s)) << Log();
}

TEST_F(TimeIsolation, ABusyTableSpreadsOverItsParseVmsAndKeepsItsPointsInOrder) {
  // One parse VM per device and one more: messages are parsed side by side.
  RunDriver("", {{"SCRIPTTIMEOUT", "5s"}, {"VM", "1"}});
  Subscriber bus(bus_.uri(), "data/#");
  // Every fourth message takes long: the next ones, parsed meanwhile by another VM, finish
  // first. Each point says which VM made it.
  const std::string script = R"js(
var me = Math.floor(Math.random() * 1e9);
function ParseHandle(topic, payload) {
  var m = JSON.parse(payload.toString());
  if (m.i % 4 === 0) { var t0 = Date.now(); while (Date.now() - t0 < 300) {} }
  return [{id: "n1", values: {d1: m.i, vm: me}}];
})js";
  const std::string table =
      R"({"id":"busy","project":"p1","device":{"tags":[{"id":"d1"},{"id":"vm"}],"settings":{"server":"tcp://127.0.0.1:)" +
      std::to_string(devices_.port()) + R"(","topic":"busy/data","javascript":)" + Quote(script) +
      R"(}},"devices":[{"id":"n1"},{"id":"n2"},{"id":"n3"}]})";
  ASSERT_EQ(Start(Tables({table})), kOk);
  ASSERT_TRUE(WaitLog("订阅上报topic")) << Log();
  Device dev(devices_.uri());
  constexpr int kMessages = 24;
  for (int i = 0; i < kMessages; ++i) Send(dev, "busy", i);
  auto got = bus.WaitUntil([&](const auto& g) { return g.size() >= size_t{kMessages}; }, 30s);
  ASSERT_EQ(got.size(), size_t{kMessages}) << Log();
  std::set<std::string> vms;
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(PointOf(got[i]).second, i) << "point " << i << " out of order\n" << got[i].payload;
    const auto at = got[i].payload.find("\"vm\":");
    ASSERT_NE(at, std::string::npos) << got[i].payload;
    vms.insert(got[i].payload.substr(at + 5, got[i].payload.find_first_of(",}", at) - at - 5));
  }
  EXPECT_GE(vms.size(), 2u) << "the messages were not spread over the table's parse VMs";
}

TEST_F(TimeIsolation, AnswersWithoutATimeLimitHoldTheAnswerThreadsOnlyForTheirShare) {
  RunDriver("", {{"SCRIPTTIMEOUT", "0"}});
  auto table = [&](const std::string& id, const std::string& handler) {
    const std::string script = "function ParseHandle() { return []; }\n" + handler;
    return R"({"id":")" + id +
           R"(","project":"p1","device":{"settings":{"server":"tcp://127.0.0.1:)" +
           std::to_string(devices_.port()) + R"(","javascript":)" + Quote(script) +
           R"(},"commands":[{"name":"set","ops":[{"responseTopic":")" + id +
           R"(/resp"}]}]},"devices":[{"id":"n1"}]})";
  };
  const std::string endless =
      R"js(function ResponseHandle(c, t, p) { logger.Info("endless " + t); while (true) {} })js";
  const std::string quiet =
      R"js(function ResponseHandle(c, t, p) { logger.Info("answered " + t); return "ok"; })js";
  ASSERT_EQ(Start(Tables({table("e1", endless), table("e2", endless), table("e3", endless),
                          table("e4", endless), table("quiet", quiet)})),
            kOk);
  ASSERT_TRUE(WaitLog("订阅指令响应", 5)) << Log();
  Device dev(devices_.uri());
  for (const char* id : {"e1", "e2", "e3", "e4"}) dev.Publish(std::string(id) + "/resp", "{}");
  // Both answer threads are in endless calls; two more wait.
  ASSERT_TRUE(WaitLog("endless", 2)) << Log();
  dev.Publish("quiet/resp", "{}");
  EXPECT_TRUE(WaitLog("answered quiet/resp", 1, 60s)) << Log();
  EXPECT_TRUE(LineWith({"脚本执行超时: 设备表=e", "未设时限的脚本调用占用共享线程超过10s"}))
      << Log();
}

TEST_F(TimeIsolation, AnOnConnectHookWhoseVmIsBusyHoldsNoEventThread) {
  RunDriver("", {{"SCRIPTTIMEOUT", "30s"}});
  // Commands that hold their table VM for a while (a sleep, which lets other VMs run on the
  // engine instance); the hook says when it ran.
  const std::string busy = std::string(R"js(
function OnConnectHandle(client) { logger.Info("hook ran"); }
function CommandHandle(topic, id, cmd, client, serial, cid) {
  logger.Info("command holds the VM");
  apilib.SleepMill(15000);
  logger.Info("command done");
  return {sendTopic: "cmd/" + id, sendData: "x"};
})js") + kQuiet;
  // The quiet table on a broker of its own, so that it reconnects after the busy ones.
  fixtures::Mosquitto other;
  ASSERT_EQ(Start(Tables({Table("b1", busy), Table("b2", busy),
                          Table("q", kQuiet, "tcp://127.0.0.1:" + std::to_string(other.port()))})),
            kOk);
  ASSERT_TRUE(WaitLog("订阅上报topic", 3)) << Log();
  ASSERT_TRUE(WaitLog("hook ran", 2)) << Log();
  // On two streams: each handles its requests in order.
  ::driver::RunRequest run;
  run.set_request("run-b1");
  run.set_tableid("b1");
  run.set_id("n1");
  run.set_serialno("sn-b1");
  run.set_command(R"({"ops":[{"param":"p"}]})");
  ASSERT_TRUE(manager_.run.Send(run));
  ::driver::BatchRunRequest batch;
  batch.set_request("run-b2");
  batch.set_tableid("b2");
  batch.add_id("n1");
  batch.set_serialno("sn-b2");
  batch.set_command(R"({"ops":[{"param":"p"}]})");
  ASSERT_TRUE(manager_.batch_run.Send(batch));
  ASSERT_TRUE(WaitLog("command holds the VM", 2)) << Log();
  // The busy tables reconnect while their VMs are held: their hooks must not hold the two event
  // threads, or the quiet table's reconnect waits for them.
  devices_.Restart();
  ASSERT_TRUE(WaitLog("mqtt客户端已连接! 设备表=b", 4, 30s)) << Log();
  other.Restart();
  ASSERT_TRUE(WaitLog("设备表=q, 订阅上报topic", 2, 30s)) << Log();
  const std::string log = Log();
  const auto resubscribed =
      log.find("设备表=q, 订阅上报topic", log.find("设备表=q, 订阅上报topic") + 1);
  const auto released = log.find("command done");
  EXPECT_TRUE(released == std::string::npos || resubscribed < released)
      << "the quiet table subscribed again only after the busy tables' VMs were free\n"
      << log;
  // The busy tables' hooks run once their VMs are free, and they subscribe again.
  EXPECT_TRUE(WaitLog("hook ran", 4, 30s)) << Log();
  EXPECT_TRUE(WaitLog("订阅上报topic", 6, 30s)) << Log();
  ASSERT_TRUE(manager_.run.Await("run-b1", 20s));
  ASSERT_TRUE(manager_.batch_run.Await("run-b2", 20s));
}

TEST_F(TimeIsolation, BrokerNamesThatNeverResolveHoldUpNoOtherTable) {
  if (geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs root and mount namespaces: a resolver of the driver's own";
  }
  // A resolver that never answers, for the driver only (its own mount namespace).
  const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(0x7f00004d);  // 127.0.0.77: no system resolver listens there
  ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  dir_.Write("resolv.conf", "nameserver 127.0.0.77\noptions timeout:30 attempts:1\n");
  wrapper_ = {
      "/usr/bin/unshare", "-m", "sh", "-c",
      "mount --bind " + dir_.File("resolv.conf") + " /etc/resolv.conf && exec \"$0\" \"$@\""};
  RunDriver();
  Subscriber bus(bus_.uri(), "data/#");
  std::vector<std::string> tables{Table("ok", kQuiet)};
  for (int i = 0; i < 6; ++i) {
    tables.push_back(Table("lost" + std::to_string(i), kQuiet,
                           "tcp://broker-" + std::to_string(i) + ".test:1883"));
  }
  const auto t0 = Clock::now();
  ASSERT_EQ(Start(Tables(tables)), kOk);
  EXPECT_LT(Clock::now() - t0, 5s) << "the start waited for name lookups";
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=ok")) << Log();
  Device dev(devices_.uri());
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    Send(dev, "ok", i);
    // Time is what is tested: each message's latency while names are looked up, at a device's pace.
    std::this_thread::sleep_for(50ms);  // a device's pace: time is tested
  }
  auto got = bus.WaitUntil([&](const auto& g) { return PointsOf(g, "ok") >= kRounds; }, 20s);
  ASSERT_EQ(PointsOf(got, "ok"), size_t{kRounds}) << Log();
  for (const auto& [point, took] : Latencies(got)) {
    EXPECT_LT(took, 500ms) << point.first << " #" << point.second << " took "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
  }
  // The names were asked for, and are still unanswered.
  char query[512];
  EXPECT_GT(::recv(dns, query, sizeof query, MSG_DONTWAIT), 0);
  EXPECT_FALSE(LineWith({"设备表=lost0", "订阅上报topic"}));
  ::close(dns);
}

TEST_F(TimeIsolation, ALoopingTopLevelWithoutATimeLimitEndsAndAStopDoesNotWaitForIt) {
  RunDriver("", {{"SCRIPTTIMEOUT", "0"}});
  const std::string looping =
      std::string(R"js(logger.Info("top level begins"); while (true) {})js") + kQuiet;
  const auto t0 = Clock::now();
  EXPECT_EQ(Start(Tables({Table("loop", looping)}), 30s), kOk);
  EXPECT_LT(Clock::now() - t0, 20s);
  EXPECT_TRUE(WaitLine({"驱动启动: 创建客户端失败, 设备表=loop", "脚本执行超时", "时限=10s"}))
      << Log();
  // A start under way, its top level looping: the service manager's stop ends it.
  ::driver::StartRequest again;
  again.set_request("again");
  again.set_config(Tables({Table("loop", looping)}));
  ASSERT_TRUE(manager_.start.Send(again));
  ASSERT_TRUE(WaitLog("top level begins", 2)) << Log();
  driver_->Signal(SIGTERM);
  const auto stopping = Clock::now();
  const auto r = driver_->Wait(10s);
  EXPECT_EQ(r.exit_status, 0) << Log();
  EXPECT_LT(Clock::now() - stopping, 2s) << Log();
  driver_.reset();
}

}  // namespace
