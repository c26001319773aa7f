// MQTT 5 device brokers, kept sessions and shared subscriptions, through the built program and
// real brokers (mosquitto speaks MQTT 5).

#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "fixtures/fake_manager.h"
#include "internal/services/driver_fixture.h"

namespace {

using fixtures::Device;
using fixtures::Mosquitto;
using fixtures::Process;
using fixtures::Quote;
using fixtures::Subscriber;
using namespace std::chrono_literals;

// The reply Start is compared with as exact text. It is expected even when a table is meant to
// fail: a bad protocol version, a wrong password or a missing clientId shows up in the driver's
// log, not in this reply.
constexpr const char* kOk = R"({"code":200,"error":"","result":null})";

// A device that speaks MQTT 5 and publishes with properties.
class V5Device {
 public:
  // The protocol version is given twice on purpose: Paho creates the client for MQTT 5 here, and
  // the connect options below ask for it again. The empty client id leaves the broker to assign
  // one, so several devices can be connected at once.
  explicit V5Device(const std::string& uri)
      : client_(uri, "", mqtt::create_options(MQTTVERSION_5)) {
    auto opts =
        mqtt::connect_options_builder().mqtt_version(MQTTVERSION_5).clean_start(true).finalize();
    // wait() throws when the connect fails, so a device that was constructed is connected and
    // Publish needs no check of its own.
    client_.connect(opts)->wait();
  }
  // Disconnecting can throw, for example when the broker is already gone, and an exception leaving
  // a destructor would end the test program. It is swallowed because the test's result does not
  // depend on it.
  ~V5Device() {
    try {
      client_.disconnect()->wait();
    } catch (...) {
    }
  }
  // Sends at QoS 0 and not retained, so only a subscriber that is already in place gets the
  // message. Callers first wait for the driver's subscription line in the log.
  void Publish(const std::string& topic, const std::string& payload,
               const mqtt::properties& props) {
    auto msg = mqtt::make_message(topic, payload.data(), payload.size(), 0, false);
    msg->set_properties(props);
    client_.publish(msg)->wait();
  }

 private:
  mqtt::async_client client_;
};

// An MQTT 5 client that keeps what it receives on `filter`; `echo`, when given, answers each
// message to its response topic with its correlation data and that payload.
class V5Listener {
 public:
  // The callback is set before the connect and the subscribe is waited for, so once the
  // constructor returns, a message published on the filter is not missed.
  V5Listener(const std::string& uri, const std::string& filter, std::string echo = "")
      : client_(uri, "", mqtt::create_options(MQTTVERSION_5)), echo_(std::move(echo)) {
    // Runs on the client library's thread, not the test's, which is why got_ is touched only under
    // mu_.
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      const auto& props = m->get_properties();
      // A message without a response topic is kept but not answered, even when an echo payload was
      // given.
      if (!echo_.empty() && props.contains(mqtt::property::RESPONSE_TOPIC)) {
        auto reply = mqtt::make_message(
            mqtt::get<std::string>(props, mqtt::property::RESPONSE_TOPIC), echo_);
        // The reply starts from an empty property list, so only the correlation data travels back,
        // not the request's response topic or its other properties.
        mqtt::properties back;
        if (props.contains(mqtt::property::CORRELATION_DATA)) {
          back.add({mqtt::property::CORRELATION_DATA,
                    mqtt::binary(mqtt::get<std::string>(props, mqtt::property::CORRELATION_DATA))});
        }
        reply->set_properties(back);
        // The token is not waited for: this is the library's callback thread, and blocking it
        // would hold up the very delivery events the wait needs.
        client_.publish(reply);
      }
      {
        std::lock_guard lock(mu_);
        got_.push_back(std::move(m));
      }
      cv_.notify_all();
    });
    auto opts =
        mqtt::connect_options_builder().mqtt_version(MQTTVERSION_5).clean_start(true).finalize();
    client_.connect(opts)->wait();
    // A broker delivers at the lower of the publish's and the subscription's QoS. Subscribing at 1
    // lets a QoS 1 publish arrive as QoS 1, which the get_qos() checks rely on.
    client_.subscribe(filter, 1)->wait();
  }
  ~V5Listener() {
    try {
      client_.disconnect()->wait();
    } catch (...) {
    }
  }
  // Returns a copy of everything received since construction, not only what is new, and takes
  // nothing out, so a second call sees the same messages again. After 10 s it returns what there
  // is, perhaps fewer than n, so callers check the size.
  std::vector<mqtt::const_message_ptr> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  mqtt::async_client client_;
  const std::string echo_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<mqtt::const_message_ptr> got_;
};

// Builds one table with the device n1 and the tag d1, the names the test payloads use. The script
// is put inside the settings by cutting their last character: {"server":"x"} becomes
// {"server":"x","javascript":"..."}. So settings must end in its closing brace with nothing after
// it, and hold at least one member when a script is given, or the comma would follow an opening
// brace.
std::string Table(const std::string& id, const std::string& settings,
                  const std::string& script = "") {
  return R"({"id":")" + id + R"(","project":"p1","device":{"tags":[{"id":"d1"}],"settings":)" +
         settings.substr(0, settings.size() - 1) +
         (script.empty() ? std::string() : R"(,"javascript":)" + Quote(script)) +
         R"(}},"devices":[{"id":"n1"}]})";
}

// Joins the tables with commas in the order given. That order matters where one table is refused
// because of an earlier one.
std::string Tables(const std::vector<std::string>& tables) {
  std::string out = R"({"device":{"settings":{}},"tables":[)";
  for (size_t i = 0; i < tables.size(); ++i) out += (i > 0 ? "," : "") + tables[i];
  return out + "]}";
}

// Each search restarts one character after the last hit, so overlapping matches count too: "aa"
// occurs twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Logs what the script got as its third argument.
constexpr const char* kShowProps = R"js(
function ParseHandle(topic, payload, props) {
  if (props === undefined) {
    logger.Info("props " + topic + " undefined");
  } else {
    var c = props.correlationData;
    var hex = "";
    for (var i = 0; c && i < c.length; i++) hex += ("0" + c[i].toString(16)).slice(-2);
    var u = props.userProperties;
    var users = Object.keys(u).map(function (k) {
      return k + (Array.isArray(u[k]) ? "[]" : "") + "=" + u[k];
    }).join(";");
    logger.Info("props " + topic + " " + users +
                " ct=" + props.contentType + " rt=" + props.responseTopic +
                " cd=" + hex + " buffer=" + (c !== undefined && typeof c.readUInt8 === "function"));
  }
  return [{id: "n1", values: {d1: 1}}];
})js";

class Mqtt5 : public fixtures::DriverTest {};

TEST_F(Mqtt5, AV5TableGetsItsMessagesPropertiesOverTcpAndWebSocketAndA311TableNone) {
  // This second broker has a WebSocket listener on its own port. The ws5 table connects through
  // that listener, while the test's device publishes to the same broker at its uri().
  const int ws = fixtures::FreePort();
  Mosquitto ws_broker("listener " + std::to_string(ws) + " 127.0.0.1\nprotocol websockets\n");
  RunDriver();
  const std::string tcp = "tcp://127.0.0.1:" + std::to_string(devices_.port());
  ASSERT_EQ(Start(Tables({
                Table("v5", R"({"server":")" + tcp + R"(","topic":"v5/data","protocolversion":5})",
                      kShowProps),
                Table("v4", R"({"server":")" + tcp + R"(","topic":"v4/data"})", kShowProps),
                Table("ws5",
                      R"({"server":"ws://127.0.0.1:)" + std::to_string(ws) +
                          R"(","topic":"ws5/data","protocolversion":5})",
                      kShowProps),
            })),
            kOk);
  // Waits for each table's "subscribing to the report topic" line, since a QoS 0 message sent
  // earlier would be lost. The comma after the name ends the match, so a longer name with the same
  // beginning does not pass for this one.
  for (const char* t : {"v5", "v4", "ws5"}) {
    ASSERT_TRUE(WaitLog(std::string("订阅上报topic, 设备表=") + t + ",")) << Log();
  }
  // The broker saw one MQTT 5 and one 3.1.1 connection (its "p2") from the driver, and one
  // MQTT 5 on the WebSocket listener.
  EXPECT_EQ(Occurrences(devices_.Log(), "(p5, c1"), 1u) << devices_.Log();
  // In mosquitto's connection line c1 means a clean start. These counts have to be taken before
  // the devices below connect, because a V5Device also connects as MQTT 5 with a clean start and
  // would be counted too.
  EXPECT_EQ(Occurrences(devices_.Log(), "(p2, c1"), 1u) << devices_.Log();
  EXPECT_EQ(Occurrences(ws_broker.Log(), "(p5, c1"), 1u) << ws_broker.Log();

  mqtt::properties props;
  // The name "a" is added twice with "b" between. The script should see its values gathered into
  // one array in order, a[]=1,2, while "b" stays a plain string.
  props.add({mqtt::property::USER_PROPERTY, "a", "1"});
  props.add({mqtt::property::USER_PROPERTY, "b", "x"});
  props.add({mqtt::property::USER_PROPERTY, "a", "2"});
  props.add({mqtt::property::CONTENT_TYPE, "application/json"});
  props.add({mqtt::property::RESPONSE_TOPIC, "reply/here"});
  // The length is given because the data starts with a zero byte, which would otherwise end the
  // string at once. The script prints the three bytes as 00ff10.
  props.add({mqtt::property::CORRELATION_DATA, mqtt::binary(std::string("\x00\xff\x10", 3))});
  for (const auto& [uri, topic] :
       std::vector<std::pair<std::string, std::string>>{{devices_.uri(), "v5/data"},
                                                        {devices_.uri(), "v4/data"},
                                                        {ws_broker.uri(), "ws5/data"}}) {
    // The temporary connects, publishes and disconnects within this statement. The v4 table's
    // message is sent with the same properties, and the broker leaves them out for a 3.1.1
    // subscriber, so that script gets undefined.
    V5Device(uri).Publish(topic, "{}", props);
  }
  const std::string seen = " a[]=1,2;b=x ct=application/json rt=reply/here cd=00ff10 buffer=true";
  EXPECT_TRUE(WaitLog("props v5/data" + seen)) << Log();
  EXPECT_TRUE(WaitLog("props ws5/data" + seen)) << Log();
  EXPECT_TRUE(WaitLog("props v4/data undefined")) << Log();
}

TEST_F(Mqtt5, AProtocolVersionOtherThan4Or5FailsItsTableNamingTheValue) {
  RunDriver();
  const std::string tcp = "tcp://127.0.0.1:" + std::to_string(devices_.port());
  // The good table is there to show that the refusal stays with the bad one: the same start must
  // still bring it to its subscription.
  ASSERT_EQ(Start(Tables({Table("bad", R"({"server":")" + tcp +
                                           R"(","topic":"b/data","protocolversion":3})"),
                          Table("good", R"({"server":")" + tcp + R"(","topic":"g/data"})")})),
            kOk);
  EXPECT_TRUE(WaitLine({"设备表bad的protocolversion=3无效"})) << Log();
  EXPECT_TRUE(WaitLog("订阅上报topic, 设备表=good,")) << Log();
}

TEST_F(Mqtt5, AWrongPasswordOnAV5TableLogsTheBrokersReason) {
  // Declared before the broker so that it is destroyed after it, keeping the password file in
  // place for as long as the broker runs.
  fixtures::TempDir auth;
  // Needs mosquitto's password tool on the PATH. The -b option takes the password from the command
  // line instead of prompting for it, and -c creates the file.
  ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + auth.File("passwd") + " u right").c_str()), 0);
  Mosquitto broker("allow_anonymous false\npassword_file " + auth.File("passwd") + "\n");
  RunDriver();
  ASSERT_EQ(Start(Tables({Table("v5", R"({"server":")" + broker.uri() +
                                          R"(","topic":"v5/data","protocolversion":5,)"
                                          R"("username":"u","password":"wrong"})")})),
            kOk);
  // mosquitto answers a wrong password with "not authorized".
  EXPECT_TRUE(WaitLine({"连接mqtt服务器错误", "not authorized (reason code 135)"})) << Log();
  // The password itself must not reach the log. Since it is an ordinary word, a new log text
  // containing "wrong" would fail this check as well.
  EXPECT_FALSE(LineWith({"wrong"})) << Log();
}

// A QoS 1 publish that an MQTT 5 broker refuses (its PUBACK's reason code) is the script's
// returned text and the error line, in the broker's words.
TEST_F(Mqtt5, ARefusedPublishSaysTheBrokersReason) {
  fixtures::TempDir acl;
  // Only topics under ok/ may be read or written, so the table can subscribe to ok/data while its
  // publish to denied/out is refused.
  acl.Write("acl", "topic readwrite ok/#\n");
  Mosquitto broker("acl_file " + acl.File("acl") + "\n");
  RunDriver();
  // Publishing from the connect hook means no device message is needed to start the test. The
  // allowed publish follows the refused one, so it also shows that the connection still works
  // after a refusal. A publish that succeeds returns undefined.
  constexpr const char* kScript = R"js(
function OnConnectHandle() {
  logger.Info("publish " + mqttClient.publish("denied/out", Buffer.from("x"), {qos: 1}));
  logger.Info("allowed " + mqttClient.publish("ok/out", Buffer.from("x"), {qos: 1}));
}
function ParseHandle(topic, payload) { return []; })js";
  ASSERT_EQ(
      Start(Tables({Table(
          "v5", R"({"server":")" + broker.uri() + R"(","topic":"ok/data","protocolversion":5})",
          kScript)})),
      kOk);
  const char* refused = "publish refused by the broker: not authorized (reason code 135)";
  EXPECT_TRUE(WaitLog(std::string("publish ") + refused)) << Log();
  EXPECT_TRUE(WaitLine({"脚本发送数据失败", refused, R"("level":"ERROR")"})) << Log();
  EXPECT_TRUE(WaitLog("allowed undefined")) << Log();
}

// A table's publishes with options: MQTT 5 properties reach the device; on a 3.1.1 table an
// MQTT 5 option is refused with a text the script gets back, and qos alone is taken.
constexpr const char* kPublishing = R"js(
function ParseHandle(topic, payload) {
  var table = topic.split("/")[0];
  var err = mqttClient.publish("out/" + table, Buffer.from("hi"), {
    qos: 1, responseTopic: "r/t", correlationData: Buffer.from([1, 2, 255]),
    userProperties: {k: ["a", "b"], j: "c"}, contentType: "text/plain",
    messageExpiryInterval: 60});
  logger.Info("published " + table + " " + err);
  err = mqttClient.publish("out/" + table + "/plain", Buffer.from("qos"), {qos: 1, retain: false});
  logger.Info("plain " + table + " " + err);
  return [];
})js";

TEST_F(Mqtt5, PublishOptionsReachTheDeviceOnMqtt5AndAreRefusedAsATextOn311) {
  RunDriver();
  // Subscribed before the driver starts, so it sees what both tables publish under out/.
  V5Listener device(devices_.uri(), "out/#");
  ASSERT_EQ(Start(Tables({Table("v5",
                                R"({"server":")" + devices_.uri() +
                                    R"(","topic":"v5/data","protocolversion":5})",
                                kPublishing),
                          Table("v4", R"({"server":")" + devices_.uri() + R"(","topic":"v4/data"})",
                                kPublishing)})),
            kOk);
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=v5,")) << Log();
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=v4,")) << Log();
  Device dev(devices_.uri());
  dev.Publish("v5/data", "{}");
  dev.Publish("v4/data", "{}");
  EXPECT_TRUE(WaitLog("published v5 undefined")) << Log();
  // The text says that a 3.1.1 connection does not support the option responseTopic and that the
  // table's protocolversion must be set to 5. qos comes before it in the script's object and is
  // not what gets refused.
  EXPECT_TRUE(WaitLog(
      "published v4 MQTT 3.1.1连接不支持发送选项responseTopic, 需将设备表的protocolversion设为5"))
      << Log();
  EXPECT_TRUE(WaitLog("plain v4 undefined")) << Log();
  EXPECT_TRUE(WaitLog("plain v5 undefined")) << Log();
  // Each table's handler publishes twice, but the 3.1.1 table's first publish is refused, leaving
  // three messages: out/v5, out/v5/plain and out/v4/plain.
  auto got = device.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  // The two tables publish over separate connections, so the order of arrival is not fixed and
  // messages are looked up by topic.
  std::map<std::string, mqtt::const_message_ptr> by_topic;
  for (const auto& m : got) by_topic[m->get_topic()] = m;
  // Checked before indexing, because operator[] on a missing topic would insert an empty pointer
  // and the next line would dereference it.
  ASSERT_EQ(by_topic.count("out/v5"), 1u);
  const auto& m = *by_topic["out/v5"];
  EXPECT_EQ(m.get_qos(), 1);
  const auto& p = m.get_properties();
  EXPECT_EQ(mqtt::get<std::string>(p, mqtt::property::RESPONSE_TOPIC), "r/t");
  EXPECT_EQ(mqtt::get<std::string>(p, mqtt::property::CORRELATION_DATA),
            std::string("\x01\x02\xff", 3));
  EXPECT_EQ(mqtt::get<std::string>(p, mqtt::property::CONTENT_TYPE), "text/plain");
  // An array in userProperties becomes one property per element: k: ["a", "b"] and j: "c" give
  // three pairs, with the array's order kept.
  ASSERT_EQ(p.count(mqtt::property::USER_PROPERTY), 3u);
  std::vector<std::pair<std::string, std::string>> users;
  for (size_t i = 0; i < 3; ++i) {
    auto [name, value] = mqtt::get<mqtt::string_pair>(p, mqtt::property::USER_PROPERTY, i);
    users.emplace_back(name, value);
  }
  EXPECT_EQ(users,
            (std::vector<std::pair<std::string, std::string>>{{"k", "a"}, {"k", "b"}, {"j", "c"}}));
  EXPECT_EQ(by_topic.count("out/v4/plain"), 1u);
  EXPECT_EQ(by_topic["out/v4/plain"]->get_qos(), 1);
}

// A command that waits for its answer, on an MQTT 5 table, goes out with the op's response
// topic and its serial number as correlation data; a device that echoes them answers it, with
// or without a ResponseHandle.
class Correlation : public fixtures::DriverTest, public ::testing::WithParamInterface<bool> {};

// The device's answer is just "done", without the serial number in it, so only the correlation
// data it echoes ties the answer to the command. The parameter says whether the script also has a
// ResponseHandle.
TEST_P(Correlation, AnAnswerCarryingTheSerialNumberBackEndsTheResends) {
  const bool handler = GetParam();
  std::string script = R"js(
function ParseHandle(topic, payload) { return []; }
function CommandHandle(topic, id, cmd, client, serial, cid) {
  return {sendTopic: "dev/cmd/" + id, sendData: "go"};
})js";
  if (handler) {
    script += R"js(
function ResponseHandle(client, topic, payload, props) {
  logger.Info("answer " + payload.toString() + " cd=" + props.correlationData.toString());
  return "";
})js";
  }
  RunDriver();
  V5Listener device(devices_.uri(), "dev/cmd/#", "done");
  // Written out by hand because Table() has no place for commands, and the op's response topic
  // must be in the table for the driver to subscribe to it.
  const std::string config =
      R"({"device":{"settings":{}},"tables":[{"id":"t1","project":"p1","device":{"settings":{"server":")" +
      devices_.uri() + R"(","protocolversion":5,"javascript":)" + Quote(script) +
      R"(},"commands":[{"name":"set","ops":[{"responseTopic":"dev/resp"}]}]},"devices":[{"id":"dev1"}]}]})";
  ASSERT_EQ(Start(config), kOk);
  ASSERT_TRUE(WaitLog("订阅指令响应, 设备表=t1, topic=map[dev/resp:0]")) << Log();
  ::driver::RunRequest run;
  run.set_request("r1");
  run.set_tableid("t1");
  run.set_id("dev1");
  // This number has to come back twice: as the correlation data of the message the device gets
  // and, with a ResponseHandle, in the answer's properties.
  run.set_serialno("sn-77");
  // With three retries allowed and a short timeout, an answer that was not recognised would show
  // up as resends, which the checks at the end expect not to find.
  run.set_command(
      R"({"ops":[{"param":"p","responseTopic":"dev/resp","responseTimeout":1,"commandRetryCount":3}]})");
  ASSERT_TRUE(manager_.run.Send(run));
  ASSERT_TRUE(manager_.run.Await("r1", 15s));
  auto sent = device.WaitFor(1);
  ASSERT_EQ(sent.size(), 1u);
  const auto& p = sent[0]->get_properties();
  EXPECT_EQ(mqtt::get<std::string>(p, mqtt::property::RESPONSE_TOPIC), "dev/resp");
  EXPECT_EQ(mqtt::get<std::string>(p, mqtt::property::CORRELATION_DATA), "sn-77");
  EXPECT_TRUE(WaitLog("发送指令: 已收到设备响应")) << Log();
  if (handler) {
    EXPECT_TRUE(WaitLog("answer done cd=sn-77")) << Log();
  }
  EXPECT_EQ(Count("重发消息"), 0u) << Log();
  // The listener's list is cumulative, so this looks again at all it received: a resent command
  // would make it two.
  EXPECT_EQ(device.WaitFor(1).size(), 1u);
}

// A CommandHandle's sendOptions: on MQTT 5 what the script chose goes out (its response topic
// and correlation data over the waited command's own); on 3.1.1 an MQTT 5 option fails the
// command with the reason, and qos alone is taken.
TEST_F(Mqtt5, ACommandsSendOptionsGoOutOnMqtt5AndAreRefusedOn311) {
  constexpr const char* kScript = R"js(
function ParseHandle(topic, payload) { return []; }
function CommandHandle(topic, id, cmd, client, serial, cid) {
  var options = {qos: 1};
  if (cmd.name === "v5") {
    options.responseTopic = "mine/resp";
    options.correlationData = "mine";
    options.userProperties = {who: "cmd"};
  }
  return {sendTopic: "dev/cmd/" + cmd.name, sendData: "go", sendOptions: options};
})js";
  RunDriver();
  V5Listener device(devices_.uri(), "dev/cmd/#");
  // The tables differ only in id and protocol version and share one script, so what the two
  // commands do differently comes from the connection's version.
  auto table = [&](const std::string& id, int version) {
    return R"({"id":")" + id + R"(","project":"p1","device":{"settings":{"server":")" +
           devices_.uri() + R"(","protocolversion":)" + std::to_string(version) +
           R"(,"javascript":)" + Quote(kScript) +
           R"(},"commands":[{"name":"set","ops":[{"responseTopic":"dev/resp"}]}]},"devices":[{"id":"n1"}]})";
  };
  ASSERT_EQ(Start(Tables({table("t5", 5), table("t4", 4)})), kOk);
  ASSERT_TRUE(WaitLog("订阅指令响应, 设备表=t5,")) << Log();
  ASSERT_TRUE(WaitLog("订阅指令响应, 设备表=t4,")) << Log();
  // The common tail of a command that waits for its answer. It begins by closing the param string,
  // so {"ops":[{"param":"v5 plus this tail is one whole JSON object.
  const std::string waited =
      R"(","responseTopic":"dev/resp","responseTimeout":5,"commandRetryCount":1}]})";
  // The listener was given no echo, so nobody answers this command. The param is expected to reach
  // the script as cmd.name, which selects the MQTT 5 options and makes the topic dev/cmd/v5.
  Run("t5", R"({"ops":[{"param":"v5)" + waited);
  const std::string refused = Run("t4", R"({"ops":[{"param":"v5)" + waited);
  EXPECT_NE(refused.find("MQTT 3.1.1连接不支持sendOptions中的MQTT 5选项"), std::string::npos)
      << refused << Log();
  // With the name v4 the script sets qos alone, and without a responseTopic the command waits for
  // no answer.
  Run("t4", R"({"ops":[{"param":"v4"}]})");
  // (t5's command may be resent meanwhile, on a slow host.)
  auto got = device.WaitFor(2);
  ASSERT_GE(got.size(), 2u);
  std::map<std::string, mqtt::const_message_ptr> by_topic;
  for (const auto& m : got) by_topic[m->get_topic()] = m;
  ASSERT_EQ(by_topic.count("dev/cmd/v5"), 1u);
  ASSERT_EQ(by_topic.count("dev/cmd/v4"), 1u);
  const auto& p = by_topic["dev/cmd/v5"]->get_properties();
  EXPECT_EQ(by_topic["dev/cmd/v5"]->get_qos(), 1);
  // The script's own values must win over dev/resp and the serial number that a waited command
  // would otherwise carry.
  EXPECT_EQ(mqtt::get<std::string>(p, mqtt::property::RESPONSE_TOPIC), "mine/resp");
  EXPECT_EQ(mqtt::get<std::string>(p, mqtt::property::CORRELATION_DATA), "mine");
  ASSERT_EQ(p.count(mqtt::property::USER_PROPERTY), 1u);
  EXPECT_EQ(mqtt::get<mqtt::string_pair>(p, mqtt::property::USER_PROPERTY, 0),
            (mqtt::string_pair{"who", "cmd"}));
  EXPECT_EQ(by_topic["dev/cmd/v4"]->get_qos(), 1);
  EXPECT_EQ(by_topic["dev/cmd/v4"]->get_properties().size(), 0u);
}

// Names the two cases "with" and "without", after whether the script has a ResponseHandle, instead
// of numbering them.
INSTANTIATE_TEST_SUITE_P(ResponseHandle, Correlation, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "with" : "without"; });

// A table whose broker keeps its session gets, once the driver is back, the QoS 1 messages
// sent while it was stopped. The broker sends them as soon as the connection is up, while the
// table's on-connect hook runs and before it subscribes again.
class KeptSession : public fixtures::DriverTest, public ::testing::WithParamInterface<int> {};

// The connect hook spins for 300 ms, long enough for the broker's stored messages to arrive while
// it is still running. ParseHandle passes each payload through, so every d1 value can be
// recognised on the bus.
constexpr const char* kSlowHook = R"js(
function OnConnectHandle() {
  var t0 = Date.now();
  while (Date.now() - t0 < 300) {}
}
function ParseHandle(topic, payload) {
  return [JSON.parse(payload.toString())];
})js";

TEST_P(KeptSession, MessagesSentWhileTheDriverWasStoppedArriveWhenItIsBack) {
  const int version = GetParam();
  // Both runs of the driver use this same text. The broker finds a kept session by its client
  // identifier, so a different clientId the second time would start an empty session. The version
  // is part of it, which keeps the two parameter cases apart.
  const std::string start = Tables({Table(
      "keep",
      R"({"server":")" + devices_.uri() + R"(","topic":"keep/data","qos":1,)" +
          R"("protocolversion":)" + std::to_string(version) +
          R"(,"persistentsession":true,"clientId":"keep-)" + std::to_string(version) + R"("})",
      kSlowHook)});
  Subscriber bus(bus_.uri(), "data/#");
  RunDriver();
  ASSERT_EQ(Start(start), kOk);
  // The broker stores messages only for subscriptions it already knows, so the first run must have
  // subscribed before it is stopped.
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=keep,")) << Log();
  driver_->Signal(SIGTERM);
  // The messages below may be sent only once the process has ended, or they would be delivered
  // live and the kept session would not be tested.
  ASSERT_EQ(driver_->Wait(20s).exit_status, 0);
  driver_.reset();
  {
    Device dev(devices_.uri());
    for (int i = 1; i <= 10; ++i) {
      // Published at QoS 1, the last argument, like the table's own subscription. That makes the
      // broker hold the messages for the absent client.
      dev.Publish("keep/data", R"({"id":"n1","values":{"d1":)" + std::to_string(i) + "}}", 1);
    }
  }
  RunDriver();
  ASSERT_EQ(Start(start), kOk);
  auto got = bus.WaitFor(10, 20s);
  // QoS 1 may deliver a message more than once, so distinct values are counted. Each is cut from
  // "d1": to the end of the payload, leaving out whatever stands before it.
  std::set<std::string> values;
  for (const auto& m : got) values.insert(m.payload.substr(m.payload.find("\"d1\":")));
  EXPECT_EQ(values.size(), 10u) << Log();
}

// A stop of a table with a kept session parses and publishes what the broker has delivered (the
// library acknowledged it as it read it) before the table goes.
TEST_F(Mqtt5, AnOrderlyStopOfAKeptSessionPublishesWhatItReceived) {
  // Each parse takes at least 20 ms, so messages arrive faster than they are handled and a backlog
  // is waiting when the stop signal comes.
  constexpr const char* kSlow = R"js(
function ParseHandle(topic, payload) {
  var t0 = Date.now();
  while (Date.now() - t0 < 20) {}
  return [JSON.parse(payload.toString())];
})js";
  const std::string start = Tables({Table(
      "keep",
      R"({"server":")" + devices_.uri() +
          R"(","topic":"keep/data","qos":1,"persistentsession":true,"clientId":"keep-flush"})",
      kSlow)});
  Subscriber bus(bus_.uri(), "data/#");
  RunDriver();
  ASSERT_EQ(Start(start), kOk);
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=keep,")) << Log();
  // Parsing them takes 0.6 s: well within the stop's bound of 5 s, even on a loaded host.
  constexpr int kMessages = 30;
  {
    Device dev(devices_.uri());
    for (int i = 1; i <= kMessages; ++i) {
      dev.Publish("keep/data", R"({"id":"n1","values":{"d1":)" + std::to_string(i) + "}}", 1);
    }
  }
  // Every message acknowledged by the driver's connection, most of them still to be parsed.
  ASSERT_TRUE(Process::WaitFor(
      [&] { return Occurrences(devices_.Log(), "Received PUBACK from keep-flush") >= kMessages; },
      10s))
      << devices_.Log();
  // The broker considers these messages delivered and will not send them again, so any the
  // stopping driver dropped would be missing from the bus count below.
  driver_->Signal(SIGTERM);
  EXPECT_EQ(driver_->Wait(20s).exit_status, 0);
  // The log is copied before the driver object is released, so that it can still be printed if the
  // count below is wrong.
  const std::string log = Log();
  driver_.reset();
  EXPECT_EQ(bus.WaitFor(kMessages).size(), static_cast<size_t>(kMessages)) << log;
}

// Runs the kept session test over MQTT 3.1.1 and MQTT 5, named v4 and v5 after the protocolversion
// setting.
INSTANTIATE_TEST_SUITE_P(Versions, KeptSession, ::testing::Values(4, 5),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

TEST_F(Mqtt5, AKeptSessionWithoutAClientIdFailsItsTable) {
  RunDriver();
  ASSERT_EQ(Start(Tables({Table("keep", R"({"server":")" + devices_.uri() +
                                            R"(","topic":"k/data","persistentsession":true})")})),
            kOk);
  // The broker finds a kept session by the client identifier, so a table asking for one without a
  // clientId is refused, with a line naming the table.
  EXPECT_TRUE(WaitLine({"设备表keep设置了persistentsession, 但未设置clientId"})) << Log();
}

// Two tables keeping their sessions under one client identifier on one broker would take the
// session (and each other's subscriptions) back and forth: the later one is refused, and the
// first one's connection stays.
TEST_F(Mqtt5, TwoKeptSessionsWithOneClientIdOnOneBrokerRefuseTheLaterTable) {
  RunDriver();
  // Server and clientId are the same for both tables while the topics differ, so it is the shared
  // session identity that gets the second one refused.
  auto kept = [&](const std::string& id) {
    return Table(id, R"({"server":")" + devices_.uri() + R"(","topic":")" + id +
                         R"(/data","persistentsession":true,"clientId":"same"})");
  };
  ASSERT_EQ(Start(Tables({kept("first"), kept("second")})), kOk);
  EXPECT_TRUE(
      WaitLine({"设备表second与设备表first以同一clientId=same在服务器", "设备表second未启动"}))
      << Log();
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=first,")) << Log();
  EXPECT_EQ(Count("mqtt客户端已连接! 设备表=second"), 0u) << Log();
  // Exactly one connection also shows that the first table was not pushed off and made to
  // reconnect, which would have added another line.
  EXPECT_EQ(Occurrences(devices_.Log(), "New client connected from 127.0.0.1"), 1u)
      << devices_.Log();
}

TEST_F(Mqtt5, TwoDriversOnASharedSubscriptionParseEachMessageOnce) {
  RunDriver();
  // A second driver with its own manager but the same bus, so a message parsed by both would
  // appear twice there.
  fixtures::DriverInstance two(
      "s1", "{mqtt: {host: 127.0.0.1, port: " + std::to_string(bus_.port()) + "}}");
  // The second driver's streams to its manager must be open before the start is sent to it.
  ASSERT_TRUE(Process::WaitFor([&] { return two.manager.OpenStreams() == 7; }, 20s)) << two.Log();
  // Both drivers get the same filter and so join one share group, g, on sh/data. The broker hands
  // each message to a single member of a group, and the device publishes to plain sh/data.
  const std::string start = Tables({Table(
      "sh", R"({"server":")" + devices_.uri() + R"(","topic":"$share/g/sh/data","qos":1})")});
  Subscriber bus(bus_.uri(), "data/#");
  ASSERT_EQ(Start(start), kOk);
  ASSERT_EQ(two.Start(start), kOk);
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=sh,")) << Log();
  // Both members must have joined before anything is published. Otherwise the first could take
  // every message alone and the test would pass without any sharing.
  ASSERT_TRUE(Process::WaitFor(
      [&] { return two.Log().find("订阅上报topic, 设备表=sh,") != std::string::npos; }, 20s))
      << two.Log();
  constexpr int kMessages = 200;
  {
    Device dev(devices_.uri());
    for (int i = 1; i <= kMessages; ++i) {
      dev.Publish("sh/data", R"({"id":"n1","values":{"d1":)" + std::to_string(i) + "}}", 1);
    }
  }
  auto got = bus.WaitFor(kMessages, 20s);
  std::map<std::string, int> times;
  // Counts how often each d1 value appears. 200 different keys mean nothing was lost, and a count
  // of 1 for each means nothing was parsed twice.
  for (const auto& m : got) ++times[m.payload.substr(m.payload.find("\"d1\":"))];
  EXPECT_EQ(times.size(), static_cast<size_t>(kMessages));
  for (const auto& [value, n] : times) EXPECT_EQ(n, 1) << value;
  two.driver->Signal(SIGTERM);
  EXPECT_EQ(two.driver->Wait(20s).exit_status, 0);
}

}  // namespace
