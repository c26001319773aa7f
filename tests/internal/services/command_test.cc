// Commands and debugging through the built program: run and batch-run requests from the fake
// manager reach a device on a real broker, device answers end the wait and become command logs,
// and debug requests run scripts without touching a broker.

#include <gtest/gtest.h>

#include <regex>

#include "internal/services/driver_fixture.h"

namespace {

using fixtures::Process;
using fixtures::Quote;
using fixtures::Subscriber;
using namespace std::chrono_literals;

const char* kScript = R"js(function ParseHandle() { return []; }
function CommandHandle(topic, id, cmd, client, serial, cid) {
  if (cmd.name === "boom") throw new Error("boom");
  if (cmd.name === "notopic") return {sendData: "x"};
  var out = {sendTopic: "dev/cmd/" + id,
             sendData: JSON.stringify({serial: serial, cid: cid, cmd: cmd, topic: topic})};
  if (cmd.name !== "quiet") out.result = "sent " + serial;
  return out;
}
function ResponseHandle(client, topic, payload) {
  var m = JSON.parse(payload.toString());
  var err = client.reportCommand(m.serial, m.cid, m.state, m.result);
  if (err) logger.Error("report failed: " + err.message);
  return m.serial;
})js";

class Commands : public fixtures::DriverTest {
 protected:
  void StartTable(const std::string& script = kScript) {
    const std::string config =
        R"({"device":{"settings":{"server":"tcp://127.0.0.1:)" + std::to_string(devices_.port()) +
        R"("}},"tables":[{"id":"t1","project":"p1","device":{"settings":{"javascript":)" +
        Quote(script) +
        R"(},"commands":[{"name":"set","ops":[{"responseTopic":"dev/resp"}]}]},"devices":[
          {"id":"dev1","project":"p1","device":{"settings":{"deviceName":"c1"}}},
          {"id":"dev2","project":"p1"}]}]})";
    ASSERT_EQ(Start(config), R"({"code":200,"error":"","result":null})");
    ASSERT_TRUE(WaitLog("订阅指令响应, 设备表=t1, topic=map[dev/resp:0]")) << Log();
  }
  std::string Run(const std::string& id, const std::string& serial, const std::string& command,
                  const std::string& table = "t1") {
    ::driver::RunRequest run;
    run.set_request("r" + std::to_string(++requests_));
    run.set_tableid(table);
    run.set_id(id);
    run.set_serialno(serial);
    run.set_command(command);
    EXPECT_TRUE(manager_.run.Send(run));
    auto reply = manager_.run.Await(run.request(), 15s);
    return reply ? reply->message() : std::string("<no reply>");
  }
  std::string Proxy(const std::string& type, const std::string& body) {
    ::driver::HttpProxyRequest req;
    req.set_request("h" + std::to_string(++requests_));
    req.set_type(type);
    req.set_headers("{}");
    req.set_data(body);
    EXPECT_TRUE(manager_.http_proxy.Send(req));
    auto reply = manager_.http_proxy.Await(req.request(), 20s);
    return reply ? reply->data() : std::string("<no reply>");
  }
  static std::string Ok(const std::string& result) {
    return R"({"code":200,"error":"","result":)" + result + "}";
  }
  static std::string Failed(const std::string& error) {
    return R"({"code":400,"error":)" + Quote(error) + R"(,"result":null})";
  }
};

TEST_F(Commands, RunDeliversTheCommandAndAnswersAtOnce) {
  RunDriver("log: {level: 5}\n");
  EXPECT_EQ(Run("dev1", "sn0", R"({"ops":[{"param":"p"}]})"), Failed("下发指令: 设备不存在: dev1"));
  StartTable();
  Subscriber device(devices_.uri(), "dev/cmd/#");
  // The first op only; its parameter's value from params.
  EXPECT_EQ(
      Run("dev1", "sn1",
          R"({"ops":[{"param":"speed","topic":"cmd/x","value":1},{"param":"other"}],"params":{"speed":5}})"),
      Ok(R"("sent sn1")"));
  auto got = device.WaitFor(1);
  ASSERT_EQ(got.size(), 1u) << Log();
  EXPECT_EQ(got[0].topic, "dev/cmd/dev1");
  EXPECT_EQ(got[0].payload,
            R"({"serial":"sn1","cid":"c1","cmd":{"name":"speed","value":5},"topic":"cmd/x"})");
  EXPECT_TRUE(WaitLog("发送指令: 指令未配置超时时间, device = dev1")) << Log();
  // A params without the parameter leaves the op as it came; no result text: no result.
  EXPECT_EQ(Run("dev2", "sn2", R"({"ops":[{"param":"quiet","value":7}],"params":{"x":1}})"),
            Ok("null"));
  got = device.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  // A device without a custom id has its device id as one.
  EXPECT_EQ(got[1].payload,
            R"({"serial":"sn2","cid":"dev2","cmd":{"name":"quiet","value":7},"topic":""})");
  EXPECT_TRUE(WaitLog("下发指令: 流水号=sn2, 设备=dev2, 完成")) << Log();
}

TEST_F(Commands, RunErrors) {
  RunDriver();
  StartTable();
  Subscriber device(devices_.uri(), "dev/cmd/#");
  struct Case {
    const char* id;
    const char* table;
    const char* command;
    const char* error;  // prefix of the reply's error
  };
  const Case cases[] = {
      {"dev1", "t1", "not json", "下发指令: op类型错误: dev1"},
      {"dev1", "t1", R"({"ops":[]})", "下发指令: op类型错误: dev1"},
      {"dev1", "t1", R"({"ops":[{"topic":"a"},{"param":"p"}]})",
       "下发指令: command未包含ops: dev1"},
      {"dev1", "t9", R"({"ops":[{"param":"p"}]})", "下发指令: 设备表客户端不存在: dev1"},
      {"ghost", "t1", R"({"ops":[{"param":"p"}]})", "下发指令: 设备不存在: ghost"},
      {"dev1", "t1", R"({"ops":[{"param":"boom"}]})",
       "执行指令脚本失败, 执行指令脚本失败, Error: boom"},
      {"dev1", "t1", R"({"ops":[{"param":"notopic"}]})", "执行指令脚本失败, sendTopic返回值为nil"},
      // Published first: the device got these commands, the request still fails.
      {"dev1", "t1", R"({"ops":[{"param":"a","responseTimeout":"5","commandRetryCount":1}]})",
       "超时时间类型错误"},
      {"dev1", "t1", R"({"ops":[{"param":"b","responseTimeout":1,"commandRetryCount":"x"}]})",
       "重试次数类型错误"},
  };
  for (const auto& c : cases) {
    const std::string reply = Run(c.id, "sn", c.command, c.table);
    EXPECT_EQ(reply.rfind(R"({"code":400,"error":")" + std::string(c.error), 0), 0u)
        << c.command << " -> " << reply;
  }
  auto got = device.WaitFor(2);
  ASSERT_EQ(got.size(), 2u) << Log();
  EXPECT_NE(got[0].payload.find(R"("name":"a")"), std::string::npos);
  EXPECT_NE(got[1].payload.find(R"("name":"b")"), std::string::npos);
  // Only dispatch failures are logged.
  EXPECT_TRUE(LineWith({"下发指令: 流水号=sn, 表id=t1, 设备=dev1, 失败", "超时时间类型错误"}))
      << Log();
  EXPECT_FALSE(LineWith({"下发指令: 流水号=sn, 表id=t1, 设备=ghost"}));
}

TEST_F(Commands, ResendsWithoutCustomIdUntilTheRetriesAreUsed) {
  RunDriver(MetricsOn());
  StartTable();
  Subscriber device(devices_.uri(), "dev/cmd/#");
  ASSERT_EQ(
      Run("dev1", "sn3", R"({"ops":[{"param":"p","responseTimeout":1.9,"commandRetryCount":2}]})"),
      Ok(R"("sent sn3")"));
  ASSERT_TRUE(WaitLog("发送指令: 指令(sn3)重试2次后,未收到指令响应,超时退出等待")) << Log();
  EXPECT_EQ(Count("发送指令: 未收到设备响应, device = dev1,重发消息"), 2u);
  // A later command arrives right after the two resends: nothing else was sent.
  ASSERT_EQ(Run("dev2", "marker", R"({"ops":[{"param":"m"}]})"), Ok(R"("sent marker")"));
  auto got = device.WaitFor(4);
  ASSERT_EQ(got.size(), 4u) << Log();
  EXPECT_NE(got[0].payload.find(R"("cid":"c1")"), std::string::npos);
  for (int i : {1, 2}) {
    EXPECT_NE(got[i].payload.find(R"("serial":"sn3","cid":"")"), std::string::npos)
        << got[i].payload;
    // The whole part of responseTimeout: one second between sends.
    EXPECT_GE(got[i].at - got[i - 1].at, 900ms);
    EXPECT_LE(got[i].at - got[i - 1].at, 1900ms);
  }
  EXPECT_NE(got[3].payload.find("marker"), std::string::npos);
  const std::string page = Page();
  const std::string t1 = R"({table="t1"})";
  EXPECT_EQ(Sample(page, "mqtt_driver_commands_sent_total" + t1), 2);
  EXPECT_EQ(Sample(page, "mqtt_driver_command_resends_total" + t1), 2);
  EXPECT_EQ(Sample(page, "mqtt_driver_commands_given_up_total" + t1), 1);
  EXPECT_EQ(Sample(page, "mqtt_driver_commands_answered_total" + t1), 0);
}

// A start that replaces a table ends its command waits: the old table's resends and give-ups
// stopped with it, and nothing of it ran after the start was answered.
TEST_F(Commands, AStartEndsTheWaitsOfTheTablesItReplaces) {
  RunDriver("");
  StartTable();
  ASSERT_EQ(
      Run("dev1", "old", R"({"ops":[{"param":"p","responseTimeout":1,"commandRetryCount":3}]})"),
      Ok(R"("sent old")"));
  ASSERT_TRUE(WaitLog("发送指令: 未收到设备响应, device = dev1,重发消息")) << Log();
  // Another script: the table is rebuilt (a start that repeats it keeps it, waits and all).
  StartTable(std::string(kScript) + "\n// replaced");
  ASSERT_TRUE(LineWith({"重建1个"})) << Log();
  const size_t resends = Count("device = dev1,重发消息");
  // The new table's own wait, as long as what was left of the old one's, ends first.
  ASSERT_EQ(
      Run("dev2", "new", R"({"ops":[{"param":"p","responseTimeout":1,"commandRetryCount":3}]})"),
      Ok(R"("sent new")"));
  ASSERT_TRUE(WaitLog("发送指令: 指令(new)重试3次后,未收到指令响应,超时退出等待", 1, 15s)) << Log();
  EXPECT_EQ(Count("device = dev1,重发消息"), resends) << Log();
  EXPECT_EQ(Count("指令(old)重试"), 0u) << Log();
}

// A wait under a second and a huge retry count once flooded the device with thousands of
// resends a second: the wait is at least a second and the resends are capped, each said once.
TEST_F(Commands, AShortWaitAndAHugeRetryCountAreBounded) {
  RunDriver("");
  StartTable();
  Subscriber device(devices_.uri(), "dev/cmd/#");
  ASSERT_EQ(Run("dev2", "sn9",
                R"({"ops":[{"param":"p","responseTimeout":0.5,"commandRetryCount":100000}]})"),
            Ok(R"("sent sn9")"));
  EXPECT_TRUE(WaitLog("发送指令: 指令(sn9)的响应超时时间0秒小于1秒, 按1秒等待")) << Log();
  EXPECT_TRUE(WaitLog("发送指令: 指令(sn9)的重试次数100000超过上限100, 按100次重试")) << Log();
  auto got = device.WaitFor(3);
  ASSERT_EQ(got.size(), 3u) << Log();
  for (int i : {1, 2}) EXPECT_GE(got[i].at - got[i - 1].at, 900ms);
  EXPECT_EQ(Count("超过上限100"), 1u);
}

TEST_F(Commands, AnAnswerEndsTheWaitAndBecomesACommandLog) {
  RunDriver("log: {level: 5}\n" + MetricsOn());
  StartTable();
  Subscriber device(devices_.uri(), "dev/cmd/#");
  Subscriber bus(bus_.uri(), "logs/#");
  fixtures::Device answering(devices_.uri());
  ::driver::Response accepted;
  accepted.set_status(true);
  manager_.SetResponse(accepted);
  ASSERT_EQ(
      Run("dev1", "sn4", R"({"ops":[{"param":"p","responseTimeout":2,"commandRetryCount":2}]})"),
      Ok(R"("sent sn4")"));
  ASSERT_EQ(device.WaitFor(1).size(), 1u);
  answering.Publish("dev/resp", R"({"serial":"sn4","cid":"c1","state":"ok","result":"done"})");
  ASSERT_TRUE(WaitLog("发送指令: 已收到设备响应, <nil>")) << Log();
  ASSERT_EQ(Run("dev2", "marker", R"({"ops":[{"param":"m"}]})"), Ok(R"("sent marker")"));
  auto got = device.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].payload.find("marker"), std::string::npos);  // no resend in between
  EXPECT_EQ(Count("重发消息"), 0u);
  EXPECT_EQ(Sample(Page(), R"(mqtt_driver_commands_answered_total{table="t1"})"), 1);
  EXPECT_EQ(Sample(Page(), R"(mqtt_driver_command_resends_total{table="t1"})"), 0);

  std::string log_data;
  ASSERT_TRUE(Process::WaitFor(
      [&] {
        for (const auto& c : manager_.calls()) {
          if (c.method == "CommandLog") log_data = c.request.data();
        }
        return !log_data.empty();
      },
      10s));
  EXPECT_TRUE(std::regex_match(
      log_data, std::regex(R"(\{"serialNo":"sn4","status":"ok","time":\d{13},"desc":"done"\})")))
      << log_data;
  auto lines = bus.WaitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].topic, "logs/p1/info/t1/dev1");
  EXPECT_NE(lines[0].payload.find(R"("message":"status = ok, done")"), std::string::npos);
  // The answer ran in a VM of its own, named by the table and the topic's UUID.
  EXPECT_TRUE(LineWith({"收到指令响应处理结果:sn4", "t1-798db548-296f-3b50-9279-2814d035227e"}))
      << Log();

  // An answer naming no device: the script gets an error object and goes on.
  answering.Publish("dev/resp", R"({"serial":"sn5","cid":"nobody","state":"ok"})");
  ASSERT_TRUE(WaitLog(
      "report failed: 上报指令执行结果, 未根据自定义设备标识和设备编号 nobody 找到对应设备"))
      << Log();
  EXPECT_TRUE(LineWith({"上报指令执行结果, 未根据设备标识 nobody 找到设备"}));
  // The manager refusing the log: a device error line, and the script gets the refusal. The
  // device id serves when the custom id is unknown.
  ::driver::Response refused;
  refused.set_status(false);
  refused.set_info("流水号不存在");
  manager_.SetResponse(refused);
  answering.Publish("dev/resp", R"({"serial":"sn6","cid":"dev2","state":"failed","result":"x"})");
  ASSERT_TRUE(WaitLog("report failed: 流水号不存在")) << Log();
  lines = bus.WaitFor(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].topic, "logs/p1/error/t1/dev2");
  EXPECT_NE(lines[1].payload.find(R"("message":"流水号不存在")"), std::string::npos);
}

TEST_F(Commands, BatchRunSharesOneSerialNumber) {
  RunDriver();
  StartTable();
  Subscriber device(devices_.uri(), "dev/cmd/#");
  ::driver::BatchRunRequest batch;
  batch.set_request("b1");
  batch.set_tableid("t1");
  for (const char* id : {"dev1", "ghost", "dev2"}) batch.add_id(id);
  batch.set_serialno("sb");
  batch.set_command(R"({"ops":[{"param":"p"}]})");
  ASSERT_TRUE(manager_.batch_run.Send(batch));
  auto reply = manager_.batch_run.Await("b1", 15s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->message(), Ok("null"));
  auto got = device.WaitFor(2);
  ASSERT_EQ(got.size(), 2u) << Log();
  EXPECT_EQ(got[0].topic, "dev/cmd/dev1");
  EXPECT_EQ(got[1].topic, "dev/cmd/dev2");
  for (const auto& m : got) EXPECT_NE(m.payload.find(R"("serial":"sb")"), std::string::npos);
}

TEST_F(Commands, DebugRequestsRunScriptsAndTouchNoBroker) {
  RunDriver("", {{"SCRIPTTIMEOUT", "1s"}});
  StartTable();
  Subscriber device(devices_.uri(), "#");
  Subscriber bus(bus_.uri(), "#");
  const std::string parse =
      R"({"topic":"a","payload":"{\"id\":\"node01\",\"values\":{\"d1\":100}}","javascript":""})";
  EXPECT_EQ(
      Proxy("debugParse", parse),
      Ok(R"({"logs":[],"value":[{"id":"node01","values":{"d1":100}}],"valueValid":{"valid":true,"desc":[]}})"));
  const std::string reply = Proxy(
      "debugCommand",
      R"({"command":{"tableData":"dev1","ops":[{"param":"speed","topic":"dev/cmd/dev1"}],"params":{"speed":5}},"javascript":""})");
  EXPECT_TRUE(std::regex_match(
      reply,
      std::regex(
          R"(\{"code":200,"error":"","result":\{"logs":\[\{"level":"INFO","time":"[^"]+","msg":"topic: dev/cmd/dev1 id: dev1 op: \{\\"name\\":\\"speed\\",\\"value\\":5\}"\},.*\],"value":\{"sendData":"\[\{\\"abc\\":5\}\]","sendTopic":"dev/cmd/dev1"\}\}\})")))
      << reply;
  EXPECT_EQ(Proxy("DebugParse", parse),
            Failed("未知的请求类型,目前支持的请求类型:debugParse,debugCommand"));
  // A runaway debug script comes back as an error in bounded time; the driver runs on.
  EXPECT_EQ(
      Proxy(
          "debugParse",
          R"({"topic":"a","payload":"","javascript":"function ParseHandle() { while (true) {} }"})"),
      Failed("执行解析函数失败:脚本执行超时: 时限=1s"));
  EXPECT_EQ(Proxy("debugParse", parse).rfind(R"({"code":200)", 0), 0u);
  // Nothing was published: markers sent now are the first messages either side sees.
  fixtures::Device(devices_.uri()).Publish("marker/devices", "m");
  fixtures::Device(bus_.uri()).Publish("marker/bus", "m");
  auto d = device.WaitFor(1);
  auto b = bus.WaitFor(1);
  ASSERT_FALSE(d.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(d[0].topic, "marker/devices");
  EXPECT_EQ(b[0].topic, "marker/bus");
}

}  // namespace
