// The collection path through the built program: device messages on a real device broker
// become points on a real platform bus.

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/services/driver_fixture.h"

namespace {

using fixtures::Device;
using fixtures::Process;
using fixtures::Quote;
using fixtures::Subscriber;

// Runs the built driver against a device broker and a bus broker, both reached through the
// fixture, and judges it by its replies to Start, the messages on the bus and its log lines. Most
// cases follow one path: RunDriver, subscribe to the bus, Start with a config, wait for the log
// line that names the subscribed topic, publish as a device, then compare what the bus received.
// That order matters, since a message sent before a subscription exists would not be delivered to
// it. The later cases leave payloads aside and check refused configs, shutdown, connection retries
// and the number of parsing workers.
class Collection : public fixtures::DriverTest {
 protected:
  // One table on the device broker: `settings` and `devices` are JSON texts.
  std::string Config(const std::string& settings, const std::string& devices,
                     const std::string& tags = R"([{"id":"d1"}])") {
    // The arguments are spliced in as they are, so each must be valid JSON by itself. The ids p1
    // and t1 come back in the topics of the points, as in data/p1/t1/node01.
    return R"({"device":{"settings":{"server":"tcp://127.0.0.1:)" +
           std::to_string(devices_.port()) +
           R"("}},"tables":[{"id":"t1","project":"p1","device":{"tags":)" + tags +
           R"(,"settings":)" + settings + R"(},"devices":)" + devices + "}]}";
  }
};

TEST_F(Collection, DefaultScriptTurnsTheExamplePayloadIntoThePoint) {
  RunDriver();
  Subscriber bus(bus_.uri(), "data/#");
  ASSERT_EQ(Start(Config(R"({"topic":"dev/data"})", R"([{"id":"node01"}])")),
            R"({"code":200,"error":"","result":null})");
  // Publishing has to wait for this line, because the broker hands a plain message only to
  // subscriptions that already exist.
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=t1, 订阅上报topic=map[dev/data:0]")) << Log();
  Device dev(devices_.uri());
  dev.Publish("dev/data", R"({"id":"node01","values":{"d1":100},"time":1697075971000})");
  auto got = bus.WaitFor(1);
  ASSERT_EQ(got.size(), 1u) << Log();
  EXPECT_EQ(got[0].topic, "data/p1/t1/node01");
  EXPECT_EQ(
      got[0].payload,
      R"({"id":"node01","cid":"","source":"device","fields":{"d1":100},"time":1697075971000,"fieldTypes":{}})");
}

// Script libraries, _state, every coercion row and the matching rules in one message.
TEST_F(Collection, CustomScriptMatchingAndCoercion) {
  RunDriver("log: {level: 5}\n");
  Subscriber bus(bus_.uri(), "data/#");
  const std::string script = R"js(
function ParseHandle(topic, payload) {
  var m = JSON.parse(payload.toString());
  _state.count = (_state.count || 0) + 1;
  var lib = {
    md5: CryptoJS.MD5("abc").toString(),
    crc: crc.checksumModbus(Buffer.from([1, 2, 3])),
    day: moment.utc(0).add(1, "days").valueOf(),
    n: _state.count,
    sum: _.sum([1, 2, 3])
  };
  return m.recs.map(function (r) { if (r && r.lib) { r.values = lib; delete r.lib; } return r; });
})js";
  // Quote supplies the quotation marks and escapes around the script, so the JSON text here has
  // none of its own.
  std::string settings = R"({"topic":"dev/data","javascript":)" + Quote(script) + "}";
  // The custom name of dev-a is the device id of the third entry, which sets up the conflict
  // checked below. The spaces in " cc " show that configured names are trimmed too, since a record
  // with id "cc" still finds dev-c.
  const std::string devices = R"([
    {"id":"dev-a","device":{"settings":{"deviceName":"dev-c"}}},
    {"id":"dev-b","device":{"settings":{"deviceName":"bee"}}},
    {"id":"dev-c","device":{"settings":{"deviceName":" cc "}}}])";
  const std::string tags = R"([{"id":"num","dataType":"number"},{"id":"flag","dataType":"Boolean"},
    {"id":"flag2","dataType":"Boolean"},{"id":"word","dataType":"Word"},{"id":"s","dataType":"string"},
    {"id":"md5"},{"id":"crc","dataType":"Float"},{"id":"day"},{"id":"n"},{"id":"sum"}])";
  ASSERT_EQ(Start(Config(settings, devices, tags)), R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(WaitLog("订阅上报topic=map[dev/data:0]")) << Log();
  Device dev(devices_.uri());
  // Six records give two points. The first matches dev-a by custom name and the second dev-b by
  // device id; the record without an id, the null, the unknown ghost and the empty values give
  // none. The field "extra" has no tag and is missing from the point.
  dev.Publish("dev/data", R"({"recs":[
    {"id":"dev-c","cid":" c1 ","values":{"num":"12.5","flag":"yes","flag2":2,"word":true,"s":"x","extra":1}},
    {"id":" dev-b ","lib":true,"time":1700000000000},
    {"values":{"num":1}},
    null,
    {"id":"ghost","values":{"num":1}},
    {"id":"cc","values":{}}]})");
  auto got = bus.WaitFor(2);
  ASSERT_EQ(got.size(), 2u) << Log();
  // Keyed by topic so that the checks don't depend on the order in which the two points arrive.
  std::map<std::string, std::string> by_topic;
  for (const auto& m : got) by_topic[m.topic] = m.payload;
  // The custom id wins over another device's id; the cid is trimmed; a bad Boolean drops only
  // its own field (booleans are then written as 1/0 by the framework's conversion).
  const std::string a = by_topic["data/p1/t1/dev-a"];
  // The match stops at "time" because this record carries none, so the value differs from run to
  // run.
  EXPECT_NE(
      a.find(
          R"("cid":"c1","source":"device","fields":{"flag2":1,"num":12.5,"s":"x","word":1},"time":)"),
      std::string::npos)
      << a;
  // Matched by device id after trimming, values from the libraries.
  EXPECT_EQ(
      by_topic["data/p1/t1/dev-b"],
      R"({"id":"dev-b","cid":"","source":"device","fields":{"crc":24929,"day":86400000,"md5":"900150983cd24fb0d6963f7d28e17f72","n":1,"sum":6},"time":1700000000000,"fieldTypes":{}})");
  EXPECT_TRUE(
      WaitLog("设备(dev-a)解析后的报文中的values 字段(flag)类型转换失败, strconv.ParseBool: "
              "parsing \\\"yes\\\": invalid syntax"))
      << Log();
  // The second space after the colon belongs to the record's id " dev-b ", which is logged
  // untrimmed.
  EXPECT_EQ(Count("使用设备自定义ID匹配, customId:  dev-b"), 1u);
  EXPECT_EQ(Count("设备(ghost)不存在"), 1u);
  EXPECT_EQ(Count(", id 字段为空"), 1u);
  EXPECT_EQ(Count("cid 字段为空"), 3u);  // dev-b, ghost, cc
  // The record said "cc", but the message names the device it was matched to.
  EXPECT_EQ(Count("设备(dev-c)解析后的报文中的values 为空"), 1u);
  // A second message: _state lives on in the worker's VM.
  dev.Publish("dev/data", R"({"recs":[{"id":"dev-b","lib":true,"time":1}]})");
  // The count covers the messages since subscribing, so the new point is the third, at got[2]. Its
  // n is 2 because the script counts messages, not records.
  got = bus.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[2].payload.find(R"("n":2)"), std::string::npos) << got[2].payload;
}

// Script errors and results that are not lists of records.
TEST_F(Collection, BadScriptResultsAreLoggedAndTheWorkerGoesOn) {
  RunDriver();
  Subscriber bus(bus_.uri(), "data/#");
  // The payload text selects the outcome, so one script covers an exception, four unusable results
  // and a good one.
  const std::string script = R"js(
function ParseHandle(topic, payload) {
  var t = payload.toString();
  if (t === "throw") throw new Error("boom");
  if (t === "undef") return undefined;
  if (t === "object") return {id: "n1"};
  if (t === "numid") return [{id: 5}];
  if (t === "empty") return [];
  return [{id: "n1", values: {d1: 1}, time: 5}];
})js";
  ASSERT_EQ(Start(Config(R"({"topic":"dev/data","javascript":)" + Quote(script) + "}",
                         R"([{"id":"n1"}])")),
            R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(WaitLog("订阅上报topic=map[dev/data:0]")) << Log();
  Device dev(devices_.uri());
  // "ok" goes last: its point shows that the worker outlived the five bad results, and that they
  // were handled before the log lines are counted.
  for (const char* p : {"throw", "undef", "object", "numid", "empty", "ok"})
    dev.Publish("dev/data", p);
  auto got = bus.WaitFor(1);
  ASSERT_EQ(got.size(), 1u) << Log();
  EXPECT_EQ(got[0].payload,
            R"({"id":"n1","cid":"","source":"device","fields":{"d1":1},"time":5,"fieldTypes":{}})");
  EXPECT_TRUE(WaitLog("报文解析: 数据处理脚本执行失败, Error: boom"));
  EXPECT_EQ(Count("数据处理脚本未返回有效数据, data = undef, result = <nil>"), 1u) << Log();
  EXPECT_EQ(Count("数据处理脚本返回结果不正确, object, "), 1u) << Log();
  // A list is not enough: a record whose id is a number is rejected with the same message as a
  // bare object.
  EXPECT_EQ(Count("数据处理脚本返回结果不正确, numid, "), 1u) << Log();
  EXPECT_EQ(Count("报文解析: 数据处理脚本返回结果为空, data = empty, result = []"), 1u) << Log();
}

TEST_F(Collection, StartAnswersAndStop) {
  RunDriver("log: {level: 5}\n");
  // JSON the framework accepts, with a value of the wrong type for the driver's records.
  const std::string bad = Start(R"({"device":{"settings":{"qos":"high"}},"tables":[]})");
  EXPECT_NE(bad.find(R"("code":400)"), std::string::npos) << bad;
  EXPECT_TRUE(WaitLine({"驱动启动: 反序列化配置失败", R"("detail":")"})) << Log();
  EXPECT_EQ(Start(R"({"tables":[]})"),
            R"({"code":400,"error":"驱动启动: 无设备表信息","result":null})");
  // A table without devices is skipped; one whose script cannot bind gets no client; the
  // start still succeeds. Passwords never reach the log.
  const std::string config =
      R"({"device":{"settings":{"password":"s3cr3t-inst","server":"tcp://127.0.0.1:)" +
      std::to_string(devices_.port()) +
      R"("}},"tables":[{"id":"empty","devices":[]},
          {"id":"broken","device":{"settings":{"javascript":"function (","password":"s3cr3t-tbl"}},"devices":[{"id":"n"}]},
          {"id":"t1","device":{"settings":{"topic":"x"}},"devices":[{"id":"n"}]}]})";
  EXPECT_EQ(Start(config), R"({"code":200,"error":"","result":null})");
  EXPECT_TRUE(WaitLog("驱动启动: 该设备表empty下没有设备"));
  EXPECT_TRUE(WaitLog("驱动启动: 创建客户端失败, 设备表=broken"));
  EXPECT_TRUE(WaitLog("服务启动,配置="));
  EXPECT_TRUE(WaitLog("订阅上报topic, 设备表=t1,")) << Log();
  // Both passwords begin with this text, so one count covers the instance and the table. It comes
  // after the wait for the line that logs the configuration, where a leak would show.
  EXPECT_EQ(Count("s3cr3t"), 0u);
  // The closing quote limits this to messages that are exactly 驱动启动, leaving out the longer ones
  // that begin with it.
  EXPECT_EQ(Count(R"("msg":"驱动启动")"), 1u);
  driver_->Signal(SIGTERM);
  // The result carries the whole output, so the shutdown lines are looked up in it after the
  // process object is gone.
  auto r = driver_->Wait(std::chrono::seconds(20));
  driver_.reset();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.out.find("停止驱动: 开始"), std::string::npos);
  EXPECT_NE(r.out.find("停止驱动: 完成"), std::string::npos);
  EXPECT_NE(r.out.find("报文解析: 设备表=t1退出数据处理脚本执行进程0"), std::string::npos);
}

TEST_F(Collection, ConnectFailuresAreClassifiedAndRetried) {
  // A broker that wants a password, and a port nobody listens on.
  fixtures::TempDir dir;
  // Needs mosquitto_passwd on the PATH; -c creates the file and -b takes the password from the
  // command line. The file must exist before the broker that names it in its configuration starts.
  ASSERT_EQ(
      std::system(("mosquitto_passwd -b -c " + dir.File("passwd") + " plant right >/dev/null 2>&1")
                      .c_str()),
      0);
  fixtures::Mosquitto locked("allow_anonymous false\npassword_file " + dir.File("passwd") + "\n");
  const int closed = fixtures::FreePort();
  RunDriver();
  auto table = [](const std::string& id, const std::string& settings) {
    return R"({"id":")" + id + R"(","device":{"settings":)" + settings +
           R"(},"devices":[{"id":"n"}]})";
  };
  // "wrong" and "right" use the same broker and user, so only the password can explain their
  // different outcomes.
  ASSERT_EQ(
      Start(R"({"tables":[)" +
            table("refused", R"({"server":"tcp://127.0.0.1:)" + std::to_string(closed) + R"("})") +
            "," +
            table("wrong",
                  R"({"server":")" + locked.uri() + R"(","username":"plant","password":"wrong"})") +
            "," +
            table("right",
                  R"({"server":")" + locked.uri() + R"(","username":"plant","password":"right"})") +
            "]}"),
      R"({"code":200,"error":"","result":null})");
  EXPECT_TRUE(WaitLog("mqtt客户端已连接! 设备表=right"));
  // Every 3 s, each attempt logged with its classification and hint.
  EXPECT_TRUE(WaitLog(R"("msg":"服务端地址无法连接")", 2, std::chrono::seconds(15))) << Log();
  EXPECT_TRUE(WaitLog(R"("msg":"用户名或密码错误")", 2, std::chrono::seconds(15))) << Log();
  // At least two, since further attempts may be logged while the test is still checking.
  EXPECT_GE(Count(R"("suggest":"检查服务端地址和端口是否正确,防火墙端口是否开放")"), 2u);
  EXPECT_GE(Count(R"("suggest":"检查用户名和密码是否配置正确")"), 2u);
  EXPECT_EQ(Count("mqtt客户端已连接! 设备表=wrong"), 0u);
}

TEST_F(Collection, WorkersPerVmDevices) {
  RunDriver("", {{"VM", "10"}});
  std::string devices = "[";
  for (int i = 0; i < 25; ++i)
    devices += (i ? "," : "") + std::string(R"({"id":"d)") + std::to_string(i) + R"("})";
  ASSERT_EQ(Start(Config(R"({"topic":"dev/data"})", devices + "]")),
            R"({"code":200,"error":"","result":null})");
  // 25 devices at 10 per worker are rounded up: 25 / 10 = 2.5, so 3 workers.
  EXPECT_TRUE(WaitLog("报文解析: 设备表t1创建了3个解析协程")) << Log();
}

}  // namespace
