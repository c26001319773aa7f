// What a script cannot do to the driver, through the built program: a heap bomb in any handler
// leaves the process and the other tables running, the table that holds the memory is the one
// whose VM is made again, a runaway table is moved off the instances it shares, and a stop
// ends scripts that would never end.

#include <gtest/gtest.h>

#include <csignal>

#include "internal/services/driver_fixture.h"

namespace {

using fixtures::Device;
using fixtures::Process;
using fixtures::Quote;
using fixtures::Subscriber;
using namespace std::chrono_literals;

constexpr const char* kOk = R"({"code":200,"error":"","result":null})";

// Every handler blows its heap on the marker "bomb"; "leak" keeps 0.8 MB more in `_state` per
// message; "spin" never returns. Anything else parses to one point of n1.
constexpr const char* kScript = R"js(
var big = typeof BIG === "number" ? new Array(BIG).fill(0.5) : null;
function bomb() { var a = []; while (true) a.push(new Array(1e5).fill(1.5)); }
function OnConnectHandle() { if (typeof BOMB_ON_CONNECT !== "undefined") bomb(); }
function ParseHandle(topic, payload) {
  var t = payload.toString();
  if (t === "bomb") bomb();
  if (t === "spin") { while (true) {} }
  if (t === "leak") { _state.k = _state.k || []; _state.k.push(new Array(1e5).fill(1.5)); }
  if (big) { var tmp = new Array(1e5).fill(2.5); }
  return [{id: "n1", values: {d1: 1}}];
}
function CommandHandle(topic, id, cmd, client, serial, cid) {
  if (cmd.name === "bomb") bomb();
  return {sendTopic: "dev/cmd", sendData: "x", result: "sent"};
}
function ResponseHandle(client, topic, payload) {
  if (payload.toString() === "bomb") bomb();
  return "done";
})js";

class Containment : public fixtures::DriverTest {
 protected:
  // A table `id` reading `<id>/data`, answering on `<id>/resp`, its script with `prelude` first.
  std::string Table(const std::string& id, const std::string& prelude = "") const {
    return R"({"id":")" + id +
           R"(","project":"p1","device":{"tags":[{"id":"d1"}],"settings":{"server":"tcp://127.0.0.1:)" +
           std::to_string(devices_.port()) + R"(","topic":")" + id + R"(/data","javascript":)" +
           Quote(prelude + kScript) + R"(},"commands":[{"name":"c","ops":[{"responseTopic":")" +
           id + R"(/resp"}]}]},"devices":[{"id":"n1"}]})";
  }
  static std::string Instance(const std::string& tables) {
    return R"({"device":{"settings":{}},"tables":[)" + tables + "]}";
  }
  std::string DebugParse(const std::string& script, const std::string& payload) {
    ::driver::HttpProxyRequest req;
    req.set_request("h" + std::to_string(++runs_));
    req.set_type("debugParse");
    req.set_headers("{}");
    req.set_data(R"({"topic":"t","payload":")" + payload + R"(","javascript":)" + Quote(script) +
                 "}");
    EXPECT_TRUE(manager_.http_proxy.Send(req));
    auto reply = manager_.http_proxy.Await(req.request(), 30s);
    return reply ? reply->data() : std::string("<no reply>");
  }
  // Points of `table` among the messages.
  static size_t PointsOf(const std::vector<Subscriber::Msg>& got, const std::string& table) {
    size_t n = 0;
    for (const auto& m : got) n += m.topic == "data/p1/" + table + "/n1" ? 1 : 0;
    return n;
  }
};

TEST_F(Containment, AHeapBombInOneTableLeavesTheOthersRunning) {
  RunDriver(MetricsOn() + "scriptHeap: 64\n");
  Subscriber bus(bus_.uri(), "data/#");
  ASSERT_EQ(Start(Instance(Table("a") + "," + Table("b") + "," + Table("c"))), kOk);
  ASSERT_TRUE(WaitLog("订阅指令响应, 设备表=", 3)) << Log();
  Device dev(devices_.uri());
  dev.Publish("a/data", "bomb");
  // The others' points flow while a's script fills its heap and is cut.
  for (int i = 0; i < 20; ++i) {
    dev.Publish("b/data", "x");
    dev.Publish("c/data", "x");
  }
  ASSERT_TRUE(WaitLine(
      {"报文解析: 数据处理脚本执行失败, 脚本内存超限: 设备表=a, 上限=64MiB", R"("table":"a")"}))
      << Log();
  auto got = bus.WaitFor(40, 20s);
  EXPECT_EQ(PointsOf(got, "b"), 20u);
  EXPECT_EQ(PointsOf(got, "c"), 20u);
  EXPECT_TRUE(WaitLog("设备表=a 的脚本调用内存超限, 该表的脚本执行器移入独立脚本引擎")) << Log();
  // a parses again, in a VM made anew.
  dev.Publish("a/data", "x");
  got = bus.WaitFor(41, 20s);
  EXPECT_EQ(PointsOf(got, "a"), 1u) << Log();
  EXPECT_TRUE(LineWith({"设备表=a 的脚本执行器因内存超限已丢弃并重建", R"("level":"WARN")"}));
  EXPECT_TRUE(WaitSample(R"(mqtt_driver_script_memory_limit_hits_total{table="a"})", 1));
  EXPECT_TRUE(WaitSample(R"(mqtt_driver_parse_errors_total{table="a",kind="memory"})", 1));
  EXPECT_TRUE(WaitSample(R"(mqtt_driver_script_quarantined{table="a"})", 1));
  EXPECT_TRUE(WaitSample(R"(mqtt_driver_script_quarantined{table="b"})", 0));
  EXPECT_EQ(Count("设备表=b 的脚本执行器"), 0u);
  EXPECT_EQ(Count("设备表=c 的脚本执行器"), 0u);
}

TEST_F(Containment, TheTableThatHoldsTheMemoryIsTheOneWhoseVmIsMadeAgain) {
  RunDriver("scriptHeap: 64\n");
  Subscriber bus(bus_.uri(), "data/#");
  // steady holds 12 MB in each of its two VMs for good and allocates more on every message;
  // leaky keeps 0.8 MB more. steady stays well below the ceiling of any instance it is on: an
  // instance mostly full of what it holds for good is one the engine itself gives up on when
  // its collections free little (as on a loaded machine), and that would cut steady rightly.
  ASSERT_EQ(Start(Instance(Table("steady", "var BIG = 1.5e6;") + "," + Table("leaky"))), kOk);
  ASSERT_TRUE(WaitLog("订阅指令响应, 设备表=", 2)) << Log();
  Device dev(devices_.uri());
  size_t sent = 0;
  for (int i = 0; i < 120 && Count("因内存超限已丢弃并重建") == 0; ++i) {
    dev.Publish("leaky/data", "leak");
    dev.Publish("steady/data", "x");
    sent += 2;
    bus.WaitFor(sent - 1, 5s);  // in step with the driver
  }
  ASSERT_TRUE(WaitLog("设备表=leaky 的脚本执行器因内存超限已丢弃并重建")) << Log();
  EXPECT_EQ(Count("设备表=steady 的脚本执行器因内存超限"), 0u) << Log();
}

TEST_F(Containment, HeapBombsInTheOtherHandlersAndInADebugRunAreAnsweredAndSurvived) {
  // Every start builds its tables anew, as a restart of the process would.
  RunDriver("scriptHeap: 64\nkeepUnchangedTables: false\n");
  Subscriber bus(bus_.uri(), "data/#");
  const std::string config =
      Instance(Table("t1") + "," + Table("boot", "var BOMB_ON_CONNECT = 1;"));
  ASSERT_EQ(Start(config), kOk);
  ASSERT_TRUE(WaitLine({"连接时初始化运行错误, vmId=boot", "脚本内存超限: 设备表=boot"})) << Log();
  ASSERT_TRUE(WaitLog("订阅指令响应, 设备表=", 2)) << Log();
  // The same start again (as after a restart): no crash loop.
  ASSERT_EQ(Start(config), kOk);
  ASSERT_TRUE(WaitLog("订阅指令响应, 设备表=", 4)) << Log();
  // A command whose script blows up is answered with the error; the next one runs.
  const std::string answer = Run("t1", R"({"ops":[{"param":"bomb"}]})");
  EXPECT_NE(answer.find("脚本内存超限: 设备表=t1, 上限=64MiB"), std::string::npos) << answer;
  EXPECT_NE(Run("t1", R"({"ops":[{"param":"ok"}]})").find("sent"), std::string::npos);
  // An answer whose script blows up is logged; the table still parses.
  Device dev(devices_.uri());
  dev.Publish("t1/resp", "bomb");
  EXPECT_TRUE(WaitLine({"指令响应脚本处理数据包失败", "脚本内存超限: 设备表=t1"})) << Log();
  dev.Publish("t1/data", "x");
  EXPECT_EQ(PointsOf(bus.WaitFor(1, 20s), "t1"), 1u) << Log();
  // A debug run answers with the error; the next one works.
  const std::string debug = DebugParse(
      "function ParseHandle(t, p) { var a = []; while (true) a.push(new Array(1e5).fill(1)); }",
      "x");
  EXPECT_NE(debug.find("脚本内存超限: 上限=64MiB"), std::string::npos) << debug;
  EXPECT_EQ(DebugParse("function ParseHandle(t, p) { return [{id: 'x', values: {v: 1}}]; }", "x")
                .rfind(R"({"code":200)", 0),
            0u);
}

TEST_F(Containment, ARunawayTableMovesApartOnceAndItsNeighbourParsesWhileItSpinsAgain) {
  RunDriver("", {{"SCRIPTTIMEOUT", "1s"}});
  Subscriber bus(bus_.uri(), "data/#");
  ASSERT_EQ(Start(Instance(Table("spin") + "," + Table("calm"))), kOk);
  ASSERT_TRUE(WaitLog("订阅指令响应, 设备表=", 2)) << Log();
  Device dev(devices_.uri());
  dev.Publish("spin/data", "spin");
  ASSERT_TRUE(WaitLine({"脚本执行超时: 设备表=spin, 时限=1s"})) << Log();
  ASSERT_TRUE(WaitLog("设备表=spin 的脚本调用超时, 该表的脚本执行器移入独立脚本引擎")) << Log();
  // From now on spin runs apart: while it spins again, calm's point comes before spin's second
  // time-out, which a shared instance would have had to wait for.
  dev.Publish("spin/data", "spin");
  dev.Publish("calm/data", "x");
  auto got = bus.WaitFor(1, 20s);
  ASSERT_EQ(PointsOf(got, "calm"), 1u) << Log();
  EXPECT_EQ(Count("脚本执行超时: 设备表=spin"), 1u) << Log();
  EXPECT_TRUE(WaitLog("脚本执行超时: 设备表=spin", 2)) << Log();
  EXPECT_EQ(Count("该表的脚本执行器移入独立脚本引擎"), 1u);
}

TEST_F(Containment, SigtermEndsAScriptWithoutATimeLimit) {
  RunDriver("scriptTimeout: 0\nlog: {level: 5}\n");
  ASSERT_EQ(Start(Instance(Table("t1"))), kOk);
  ASSERT_TRUE(WaitLog("订阅指令响应, 设备表=t1")) << Log();
  Device dev(devices_.uri());
  dev.Publish("t1/data", "spin");
  ASSERT_TRUE(WaitLog("接收payload")) << Log();
  driver_->Signal(SIGTERM);
  auto r = driver_->Wait(2s);
  EXPECT_EQ(r.exit_status, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  driver_.reset();
}

TEST_F(Containment, ADurationWithoutItsUnitOrNoQueueMemoryIsRefusedAtStart) {
  const std::pair<std::string, std::string> cases[] = {
      {"scriptTimeout: 10",
       "scriptTimeout配置错误: 数值 10 缺少单位; 应写作带单位的时长, 如 \"10s\"、\"500ms\", 或 0 "
       "表示不限时"},
      {"queueMemory: 0",
       "queueMemory配置错误: 0; 应为全部设备表待处理报文和指令响应共用的内存上限"},
  };
  for (const auto& [line, refusal] : cases) {
    dir_.Write("config",
               "serviceId: s1\ndriver: {id: d1, name: n1}\nproject: p1\n"
               "mq: {mqtt: {host: 127.0.0.1, port: " +
                   std::to_string(bus_.port()) +
                   "}}\n"
                   "driverGrpc: {host: 127.0.0.1, port: " +
                   std::to_string(manager_.port()) + ", waitTime: 1s}\n" + line + "\n");
    Process driver(fixtures::DriverBinary(), {"--config", dir_.path()}, {},
                   {"SCRIPTTIMEOUT", "SCRIPTHEAP", "QUEUEMEMORY"});
    auto r = driver.Wait(20s);
    EXPECT_EQ(r.exit_status, 2) << line;
    EXPECT_NE((r.out + r.err).find(refusal), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
