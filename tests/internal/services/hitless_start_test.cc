// A start request changes only what it changes, through the built program and real brokers: a
// table it repeats carries over with its connection, VMs and state; one whose devices or
// commands alone changed is changed in place; a new script makes a new table, and the setting
// keepUnchangedTables turned off rebuilds every table.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "internal/services/driver_fixture.h"

namespace {

using fixtures::Device;
using fixtures::Process;
using fixtures::Quote;
using fixtures::Subscriber;
using namespace std::chrono_literals;

constexpr const char* kOk = R"({"code":200,"error":"","result":null})";

// Counts its connections and its messages in `_state`; a point's d1 is the message's count,
// its v the script's VERSION, its device the topic's second level.
constexpr const char* kCounting = R"js(
function OnConnectHandle() {
  _state.connects = (_state.connects || 0) + 1;
  logger.Info("hook " + TABLE + " connects=" + _state.connects);
}
function ParseHandle(topic, payload) {
  _state.n = (_state.n || 0) + 1;
  return [{id: topic.split("/")[1], values: {d1: _state.n, v: VERSION}}];
}
function CommandHandle(topic, id, cmd, client, serial, cid) {
  return {sendTopic: "cmd/" + TABLE, sendData: JSON.stringify(cmd), result: "sent"};
})js";

class HitlessStart : public fixtures::DriverTest {
 protected:
  // Table `id` with `devices`, each reading `<id>/<device>`; `extra` adds to the table's
  // device part (commands).
  std::string Table(const std::string& id, const std::vector<std::string>& devices, int version = 1,
                    const std::string& extra = "") const {
    std::string devs;
    for (const auto& d : devices) {
      devs += std::string(devs.empty() ? "" : ",") + R"({"id":")" + d +
              R"(","device":{"settings":{"topic":")" + id + "/" + d + R"("}}})";
    }
    const std::string script =
        "var TABLE = \"" + id + "\"; var VERSION = " + std::to_string(version) + ";" + kCounting;
    return R"({"id":")" + id +
           R"(","project":"p1","device":{"tags":[{"id":"d1"},{"id":"v"}],"settings":{"server":"tcp://127.0.0.1:)" +
           std::to_string(devices_.port()) + R"(","javascript":)" + Quote(script) + "}" + extra +
           R"(},"devices":[)" + devs + "]}";
  }
  static std::string Tables(const std::vector<std::string>& tables) {
    std::string out = R"({"device":{"settings":{}},"tables":[)";
    for (size_t i = 0; i < tables.size(); ++i) out += (i > 0 ? "," : "") + tables[i];
    return out + "]}";
  }
  // The value `tag` of a point.
  static int Value(const Subscriber::Msg& m, const std::string& tag) {
    const auto v = m.payload.find("\"" + tag + "\":");
    return v == std::string::npos ? -1 : std::atoi(m.payload.c_str() + v + tag.size() + 3);
  }
  // The points of `table`'s `device` among the messages.
  static std::vector<Subscriber::Msg> PointsOf(const std::vector<Subscriber::Msg>& got,
                                               const std::string& table,
                                               const std::string& device) {
    std::vector<Subscriber::Msg> out;
    for (const auto& m : got) {
      if (m.topic == "data/p1/" + table + "/" + device) out.push_back(m);
    }
    return out;
  }
  size_t BrokerConnections() const {
    const std::string log = devices_.Log();
    size_t n = 0;
    for (size_t at = log.find("New client connected"); at != std::string::npos;
         at = log.find("New client connected", at + 1)) {
      ++n;
    }
    return n;
  }
};

TEST_F(HitlessStart, ARepeatedTableKeepsItsConnectionHookStateAndEveryMessage) {
  RunDriver(MetricsOn());
  Subscriber bus(bus_.uri(), "data/#");
  ASSERT_EQ(Start(Tables({Table("k", {"n1"}), Table("r", {"n1"})})), kOk);
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=k,")) << Log();
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=r,")) << Log();
  ASSERT_TRUE(WaitLog("hook k connects=1")) << Log();
  Device dev(devices_.uri());
  const size_t connections = BrokerConnections();
  // A device at 20 messages a second while three starts repeat k and change r's script.
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread device([&] {
    while (!done) {
      dev.Publish("k/n1", "x");
      ++sent;
      std::this_thread::sleep_for(50ms);  // the pace under test: 20 a second
    }
  });
  for (int version = 2; version <= 4; ++version) {
    EXPECT_EQ(Start(Tables({Table("k", {"n1"}), Table("r", {"n1"}, version)})), kOk);
    ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=r,", static_cast<size_t>(version))) << Log();
  }
  // Past the last start, a few more.
  const int after = sent + 5;
  while (sent < after) std::this_thread::yield();
  done = true;
  device.join();
  auto got = bus.WaitUntil(
      [&](const auto& g) { return PointsOf(g, "k", "n1").size() >= static_cast<size_t>(sent); },
      30s);
  const auto points = PointsOf(got, "k", "n1");
  ASSERT_EQ(points.size(), static_cast<size_t>(sent)) << Log();
  // One VM throughout: its count went on, no message missing.
  std::set<int> counts;
  for (const auto& p : points) counts.insert(Value(p, "d1"));
  EXPECT_EQ(counts.size(), static_cast<size_t>(sent));
  EXPECT_EQ(*counts.begin(), 1);
  EXPECT_EQ(*counts.rbegin(), sent.load());
  EXPECT_EQ(Count("mqtt客户端已连接! 设备表=k"), 1u) << Log();
  EXPECT_EQ(Count("hook k connects="), 1u) << Log();
  EXPECT_EQ(Count("保留设备表1个, 原地更新0个, 重建1个, 移除0个, 新增0个"), 3u) << Log();
  // At the broker: one new connection per rebuilt r, none for k.
  EXPECT_EQ(BrokerConnections(), connections + 3) << devices_.Log();
  // The rebuilt table runs the new script.
  dev.Publish("r/n1", "x");
  auto r = bus.WaitUntil([&](const auto& g) { return !PointsOf(g, "r", "n1").empty(); }, 10s);
  ASSERT_FALSE(PointsOf(r, "r", "n1").empty()) << Log();
  EXPECT_EQ(Value(PointsOf(r, "r", "n1").back(), "v"), 4);
  // The rebuilt table's connection is its series', not the stopped one's.
  EXPECT_TRUE(WaitSample(R"(mqtt_driver_broker_connected{table="r"})", 1)) << Page();
}

TEST_F(HitlessStart, ADeviceAddedAndOneRemovedChangeTheTableInPlace) {
  RunDriver();
  Subscriber bus(bus_.uri(), "data/#");
  ASSERT_EQ(Start(Tables({Table("u", {"n1", "n2"})})), kOk);
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=u, 订阅上报topic=map[u/n1:0 u/n2:0]")) << Log();
  Device dev(devices_.uri());
  dev.Publish("u/n2", "x");
  ASSERT_EQ(bus.WaitFor(1).size(), 1u) << Log();
  // n2 goes, n3 comes, and a command with a response topic.
  ASSERT_EQ(
      Start(Tables({Table("u", {"n1", "n3"}, 1,
                          R"(,"commands":[{"name":"c","ops":[{"responseTopic":"u/resp"}]}])")})),
      kOk);
  EXPECT_TRUE(LineWith({"保留设备表0个, 原地更新1个, 重建0个, 移除0个, 新增0个"})) << Log();
  ASSERT_TRUE(WaitLog("更新mqtt订阅: 取消订阅上报topic, 设备表=u, topic=map[u/n2:0]")) << Log();
  ASSERT_TRUE(WaitLog("更新mqtt订阅: 订阅新增指令响应topic, 设备表=u, topic=map[u/resp:0]"))
      << Log();
  // The new topic was subscribed before the removed one was dropped.
  const std::string log = Log();
  const size_t added = log.find("更新mqtt订阅: 订阅新增上报topic, 设备表=u, topic=map[u/n3:0]");
  ASSERT_NE(added, std::string::npos) << log;
  EXPECT_LT(added, log.find("更新mqtt订阅: 取消订阅上报topic")) << log;
  // The broker no longer sends n2's messages; n3's are parsed by the same VM, its count going on.
  dev.Publish("u/n2", "x");
  dev.Publish("u/n3", "x");
  dev.Publish("u/n1", "x");
  auto got = bus.WaitUntil([&](const auto& g) { return !PointsOf(g, "u", "n1").empty(); }, 10s);
  ASSERT_EQ(PointsOf(got, "u", "n3").size(), 1u) << Log();
  EXPECT_EQ(Value(PointsOf(got, "u", "n3")[0], "d1"), 2);
  EXPECT_EQ(PointsOf(got, "u", "n2").size(), 1u) << "n2 parsed after its removal";
  EXPECT_EQ(Count("mqtt客户端已连接! 设备表=u"), 1u) << Log();
  EXPECT_EQ(Count("hook u connects="), 1u) << Log();
  // A command to the new device is served; one to the removed device is refused as unknown.
  EXPECT_NE(Run("u", R"({"ops":[{"param":"p"}]})", "n3").find("sent"), std::string::npos);
  EXPECT_NE(Run("u", R"({"ops":[{"param":"p"}]})", "n2").find("设备不存在"), std::string::npos);
}

// The start request's debug flag is the process's log level: a kept table follows it too.
TEST_F(HitlessStart, AKeptTableLogsAtTheLevelTheStartRequestAsksFor) {
  RunDriver();
  Subscriber bus(bus_.uri(), "data/#");
  std::string config = Tables({Table("k", {"n1"})});
  ASSERT_EQ(Start(config), kOk);
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=k,")) << Log();
  Device dev(devices_.uri());
  dev.Publish("k/n1", "x");
  ASSERT_EQ(bus.WaitFor(1).size(), 1u) << Log();
  const std::string debug_line = "报文解析: 解析脚本处理结果, cid 字段为空";
  EXPECT_EQ(Count(debug_line), 0u);
  config.insert(config.size() - 1, R"(,"debug":true)");
  ASSERT_EQ(Start(config), kOk);
  EXPECT_TRUE(LineWith({"保留设备表1个"})) << Log();
  dev.Publish("k/n1", "x");
  ASSERT_EQ(bus.WaitFor(2).size(), 2u) << Log();
  EXPECT_TRUE(WaitLine({debug_line, R"("table":"k")"})) << Log();
}

TEST_F(HitlessStart, KeepUnchangedTablesOffRebuildsEveryTable) {
  RunDriver("", {{"KEEPUNCHANGEDTABLES", "false"}});
  ASSERT_EQ(Start(Tables({Table("k", {"n1"})})), kOk);
  ASSERT_TRUE(WaitLog("hook k connects=1")) << Log();
  ASSERT_EQ(Start(Tables({Table("k", {"n1"})})), kOk);
  // A new VM, so its count starts over.
  ASSERT_TRUE(WaitLog("hook k connects=1", 2)) << Log();
  EXPECT_TRUE(LineWith({"保留设备表0个, 原地更新0个, 重建1个, 移除0个, 新增0个"})) << Log();
  EXPECT_EQ(Count("mqtt客户端已连接! 设备表=k"), 2u) << Log();
}

}  // namespace
