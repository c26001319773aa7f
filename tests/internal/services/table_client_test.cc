// Table clients through the built program: subscriptions as the broker sees them, TLS,
// reconnection, replacement by a new start, isolation of slow and runaway tables, bursts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "internal/services/driver_fixture.h"

namespace {

using fixtures::Device;
using fixtures::Mosquitto;
using fixtures::Process;
using fixtures::Quote;
using fixtures::Subscriber;

// Runs whole configurations through the driver against real Mosquitto brokers and judges the
// outcome from the driver's log, the broker's log and the points arriving on the bus under data/#.
// A test starts the driver, sends a Start built with Table and Instance, and waits for the log
// line that marks a subscription before any device publishes, because a message sent earlier could
// find no subscriber. Start is expected to answer kOk even when some of its tables cannot connect;
// such failures are looked for in the log instead. Most scenarios pair a failing table with a
// healthy one, so that isolation is tested together with the error.
constexpr const char* kOk = R"({"code":200,"error":"","result":null})";

// One table: id, settings JSON and devices JSON.
std::string Table(const std::string& id, const std::string& settings, const std::string& devices,
                  const std::string& extra = "") {
  // The arguments are pasted in as raw JSON, with no escaping. `extra` lands inside "device" right
  // after the settings, so it has to begin with a comma, as in `,"commands":[...]`. The fixed
  // project p1 is why points are expected at data/p1/<table>/<device>.
  return R"({"id":")" + id + R"(","project":"p1","device":{"tags":[{"id":"d1"}],"settings":)" +
         settings + extra + R"(},"devices":)" + devices + "}";
}

// `tables` is the inside of the array: several tables are joined by the caller with commas,
// without brackets.
std::string Instance(const std::string& tables, const std::string& settings = "{}") {
  return R"({"device":{"settings":)" + settings + R"(},"tables":[)" + tables + "]}";
}

// Adds a view from the broker's side, so that a subscription need not be believed on the driver's
// word alone.
class TableClients : public fixtures::DriverTest {
 protected:
  std::string Server(const Mosquitto& m) const {
    return "tcp://127.0.0.1:" + std::to_string(m.port());
  }
  // The broker's log holds a subscription of `filter` at `qos`.
  bool BrokerSubscribed(const std::string& filter, int qos) const {
    // The leading tab and the trailing QoS text pin the whole filter, so a/1 does not match a
    // longer topic ending in a/1. A match says that the subscription was made at some time, not
    // that it still stands.
    return devices_.Log().find("\t" + filter + " (QoS " + std::to_string(qos) + ")") !=
           std::string::npos;
  }
};

// Four tables share one broker, each with its own topics, so every filter found in the broker's
// log can be traced to the table that asked for it.
TEST_F(TableClients, SubscriptionSetsAsTheBrokerSeesThem) {
  RunDriver();
  const std::string s = Server(devices_);
  // t1: device topics only, QoS from the whole part of 1.9, duplicates and blanks dropped.
  const std::string t1 =
      Table("t1", R"({"server":")" + s + R"(","topic":"tbl/one","usenodetopic":true,"qos":1.9})",
            R"([{"id":"a","device":{"settings":{"topic":" a/1 "}}},
                                   {"id":"b","device":{"settings":{"topic":"a/1"}}},
                                   {"id":"c","device":{"settings":{"topic":"  "}}},
                                   {"id":"e","device":{"settings":{"topic":"b/+"}}}])");
  // t2: the table topic too; t3: a blank table topic adds nothing.
  const std::string t2 =
      Table("t2", R"({"server":")" + s + R"(","topic":"tbl/two","usenodetopic":false,"qos":2})",
            R"([{"id":"f","device":{"settings":{"topic":"c/1"}}}])");
  // No "qos" is given here or in t4, which is why both are expected at QoS 0 below.
  const std::string t3 =
      Table("t3", R"({"server":")" + s + R"(","topic":"  ","usenodetopic":false})",
            R"([{"id":"g","device":{"settings":{"topic":"d/1"}}}])");
  // t4: a '#' in a middle level fails the whole data set; the response topic still subscribes.
  const std::string t4 = Table(
      "t4", R"({"server":")" + s + R"("})",
      R"([{"id":"h","device":{"settings":{"topic":"x/#/y"}}},{"id":"i","device":{"settings":{"topic":"x/ok"}}}])",
      R"(,"commands":[{"name":"c1","ops":[{"responseTopic":"resp/t4"}]},{"name":"c2","ops":[]},{"name":"c3","ops":[{"responseTopic":" "}]}])");
  // In t4, c1 has a usable response topic, c2 has no ops and c3 has a blank topic, so only resp/t4
  // remains to be subscribed.
  ASSERT_EQ(Start(Instance(t1 + "," + t2 + "," + t3 + "," + t4)), kOk);
  // One such line is expected per table, including t1 to t3, which have no commands. It is the
  // last step awaited, so the checks that follow look for lines that should already be there.
  ASSERT_TRUE(WaitLog("订阅指令响应, 设备表=", 4)) << Log();
  // " a/1 " is trimmed and then equals b's "a/1", leaving one entry; c's blank topic is gone;
  // tbl/one is absent because usenodetopic is true; and 1.9 became 1.
  EXPECT_TRUE(LineWith({"订阅上报topic, 设备表=t1, 订阅上报topic=map[a/1:1 b/+:1]"})) << Log();
  EXPECT_TRUE(LineWith({"设备c没有配置topic", R"("table":"t1")"}));
  EXPECT_TRUE(LineWith({"订阅上报topic, 设备表=t2, 订阅上报topic=map[c/1:2 tbl/two:2]"}));
  EXPECT_TRUE(LineWith({"订阅上报topic, 设备表=t3, 订阅上报topic=map[d/1:0]"}));
  EXPECT_TRUE(LineWith(
      {"创建mqtt客户端: 订阅上报主题失败, 设备表=t4", R"("detail":"invalid topic filter)"}));
  EXPECT_TRUE(LineWith({"订阅指令响应, 设备表=t4, topic=map[resp/t4:0]"}));
  EXPECT_TRUE(LineWith({"Ops为0", R"("table":"t4")"}));
  EXPECT_TRUE(LineWith({"指令(c3)没有配置响应topic"}));
  // The broker writes its log in its own process, so the driver's line may come first; hence the
  // polling.
  ASSERT_TRUE(
      Process::WaitFor([&] { return BrokerSubscribed("resp/t4", 0); }, std::chrono::seconds(5)))
      << devices_.Log();
  EXPECT_TRUE(BrokerSubscribed("a/1", 1));
  EXPECT_TRUE(BrokerSubscribed("b/+", 1));
  EXPECT_TRUE(BrokerSubscribed("c/1", 2));
  EXPECT_TRUE(BrokerSubscribed("tbl/two", 2));
  EXPECT_TRUE(BrokerSubscribed("d/1", 0));
  const std::string broker = devices_.Log();
  // Absence is checked last, once the expected subscriptions have been seen. x/ok is a valid
  // filter, and its absence shows that t4's data topics were refused as a set.
  EXPECT_EQ(broker.find("\ttbl/one "), std::string::npos);
  EXPECT_EQ(broker.find("\tx/ok "), std::string::npos);
  EXPECT_EQ(broker.find("\tx/#/y"), std::string::npos);
}

}  // namespace

namespace {

// A CA, a server certificate for localhost/127.0.0.1 and a client certificate it signed, and
// a second CA that signed nothing here; made with the openssl tool.
class Certificates {
 public:
  Certificates() {
    const std::string d = dir_.path();
    auto run = [&](const std::string& cmd) {
      // A fatal assertion needs a function returning void, which a constructor is not, so it sits
      // in this lambda. It leaves only the lambda: the commands after a failed one still run.
      ASSERT_EQ(std::system(("cd " + d + " && " + cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    };
    dir_.Write("san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    // -nodes leaves the key unencrypted, so nothing asks for a passphrase. The CA has to exist
    // before the loop below signs with it.
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out "
        "ca.crt");
    // Serves twice: its certificate is a CA that cannot vouch for the servers, and its key is one
    // that does not fit the client certificate.
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca -keyout other.key "
        "-out other.crt");
    for (const std::string name : {"server", "client"}) {
      run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + name +
          ".key -out " + name + ".csr");
      run("openssl x509 -req -in " + name +
          ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 " + "-extfile san.ext -out " +
          name + ".crt");
    }
  }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  fixtures::TempDir dir_;
};

// GoogleTest builds a new fixture object for each test, so each one gets fresh certificates. conf_
// is for files a test makes or overwrites, which keeps the originals in certs_ intact.
class Tls : public TableClients {
 protected:
  Certificates certs_;
  fixtures::TempDir conf_;
};

TEST_F(Tls, CertificatesAndTheirErrors) {
  // A broker that wants a client certificate, with a plain listener beside it for the device.
  const int plain = fixtures::FreePort();
  // Mosquitto applies TLS options to the listener they follow, so those before the `listener` line
  // bind the main port and the added port stays plain.
  Mosquitto strict("cafile " + certs_.File("ca.crt") + "\ncertfile " + certs_.File("server.crt") +
                   "\nkeyfile " + certs_.File("server.key") +
                   "\nrequire_certificate true\nlistener " + std::to_string(plain) +
                   " 127.0.0.1\n");
  // One that does not.
  Mosquitto open("cafile " + certs_.File("ca.crt") + "\ncertfile " + certs_.File("server.crt") +
                 "\nkeyfile " + certs_.File("server.key") + "\n");
  RunDriver();
  Subscriber bus(bus_.uri(), "data/#");
  const std::string strict_url = "mqtts://localhost:" + std::to_string(strict.port());
  const std::string open_url = "ssl://127.0.0.1:" + std::to_string(open.port());
  // `more` continues the settings object and so begins with a comma. Note that "ssl" is the string
  // "true", while "sslsecure" is passed below as a JSON boolean.
  auto tls = [&](const std::string& server, const std::string& more) {
    return R"({"server":")" + server + R"(","ssl":"true","topic":"dev/data")" + more + "}";
  };
  const std::string self_signed = R"(,"certtype":"Self signed","cafile":")" +
                                  certs_.File("ca.crt") + R"(","clientcertfile":")" +
                                  certs_.File("client.crt") + R"(","clientkeyfile":")" +
                                  certs_.File("client.key") + "\"";
  const std::string dev = R"([{"id":"n1"}])";
  // One table per outcome: "ok" presents a client certificate to the strict broker; "insecure"
  // names no CA but switches verification off; "noca" has an unreadable CA file; "unknown" trusts
  // the wrong CA; "badkey" pairs a certificate with another key.
  const std::string config = Instance(
      Table("ok", tls(strict_url, self_signed), dev) + "," +
      Table("insecure", tls(open_url, R"(,"sslsecure":false)"), dev) + "," +
      Table("noca", tls(open_url, R"(,"certtype":"Self signed","cafile":"/no/such/ca.pem")"), dev) +
      "," +
      Table("unknown",
            tls(open_url,
                R"(,"certtype":"Self signed","cafile":")" + certs_.File("other.crt") + "\""),
            dev) +
      "," +
      Table("badkey",
            tls(open_url, R"(,"certtype":"Self signed","cafile":")" + certs_.File("ca.crt") +
                              R"(","clientcertfile":")" + certs_.File("client.crt") +
                              R"(","clientkeyfile":")" + certs_.File("other.key") + "\""),
            dev));
  ASSERT_EQ(Start(config), kOk);
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=ok,")) << Log();
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=insecure,")) << Log();
  // Both listeners belong to one broker, so a message published in plain reaches the "ok" table
  // over TLS. "insecure" has the same topic but sits on the other broker, so exactly one point is
  // due.
  Device dev_client("tcp://127.0.0.1:" + std::to_string(plain));
  dev_client.Publish("dev/data", R"({"id":"n1","values":{"d1":7},"time":1})");
  auto got = bus.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "data/p1/ok/n1");
  EXPECT_TRUE(
      LineWith({"创建mqtt客户端: 服务器证书certPool错误", R"("table":"noca")", "/no/such/ca.pem"}));
  EXPECT_TRUE(LineWith({"驱动启动: 启动设备表mqtt客户端, 设备表=noca"}));
  EXPECT_TRUE(LineWith({"创建mqtt客户端: 服务器证书clientKeyFile错误", R"("table":"badkey")",
                        "private key does not match public key"}));
  // These files load well and the failure comes only with the connection, so it shows as a retried
  // connect error and has to be waited for.
  EXPECT_TRUE(WaitLine({"创建mqtt客户端: 连接mqtt服务器错误,准备重试", R"("table":"unknown")"}));
  EXPECT_FALSE(LineWith({"mqtt客户端已连接! 设备表=unknown"}));
  // No connection attempt for the tables whose files failed.
  EXPECT_FALSE(LineWith({"连接mqtt服务器错误", R"("table":"noca")"}));
  EXPECT_FALSE(LineWith({"报文解析: 设备表noca创建了"}));
}

// A TLS file that is a pipe, a device or a huge file fails its own table at once, in the same
// words as a missing one; the start is answered and the other tables run.
TEST_F(Tls, AFileThatIsNoBoundedRegularFileFailsItsTableOnly) {
  // Opening a pipe for reading can block until a writer comes, and /dev/zero never ends, so
  // reading either one to its end would hang.
  const auto [fifo, huge] = fixtures::MakeNoTlsFiles(conf_);
  RunDriver();
  // Nothing has to listen on port 1: these tables are expected to fail on the file, before any
  // connection.
  auto ca = [&](const std::string& file) {
    return R"({"server":"ssl://127.0.0.1:1","ssl":"true","topic":"dev/data","certtype":"Self signed","cafile":")" +
           file + "\"}";
  };
  const std::string dev = R"([{"id":"n1"}])";
  ASSERT_EQ(Start(Instance(
                Table("fifo", ca(fifo), dev) + "," + Table("zero", ca("/dev/zero"), dev) + "," +
                Table("huge", ca(huge), dev) + "," +
                Table("plain", R"({"server":")" + Server(devices_) + R"(","topic":"d/1"})", dev))),
            kOk);
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=plain,")) << Log();
  EXPECT_TRUE(LineWith(
      {"创建mqtt客户端: 服务器证书certPool错误", R"("table":"fifo")", "not a regular file"}))
      << Log();
  EXPECT_TRUE(LineWith(
      {"创建mqtt客户端: 服务器证书certPool错误", R"("table":"zero")", "not a regular file"}));
  EXPECT_TRUE(LineWith(
      {"创建mqtt客户端: 服务器证书certPool错误", R"("table":"huge")", "larger than 4 MiB"}));
}

// The contents of a TLS file count, not its name: the same configuration after the CA file
// changed on disk makes a new table, which reads the new file (and here fails with it).
TEST_F(Tls, ATlsFileChangedOnDiskUnderTheSameNameRebuildsTheTable) {
  Mosquitto open("cafile " + certs_.File("ca.crt") + "\ncertfile " + certs_.File("server.crt") +
                 "\nkeyfile " + certs_.File("server.key") + "\n");
  // The path, and so the configuration text, is the same in all three starts; only the bytes
  // behind it change.
  const std::string ca = conf_.File("ca.pem");
  std::filesystem::copy_file(certs_.File("ca.crt"), ca);
  RunDriver();
  const std::string config = Instance(Table(
      "t",
      R"({"server":"ssl://127.0.0.1:)" + std::to_string(open.port()) +
          R"(","ssl":"true","topic":"dev/data","certtype":"Self signed","cafile":")" + ca + "\"}",
      R"([{"id":"n1"}])"));
  ASSERT_EQ(Start(config), kOk);
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=t,")) << Log();
  // The control case: with unchanged contents the table is kept (1 kept, 0 updated in place, 0
  // rebuilt). Without it, a driver that rebuilt at every start would pass too.
  ASSERT_EQ(Start(config), kOk);
  EXPECT_TRUE(LineWith({"保留设备表1个, 原地更新0个, 重建0个"})) << Log();
  std::filesystem::copy_file(certs_.File("other.crt"), ca,
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(Start(config), kOk);
  EXPECT_TRUE(LineWith({"保留设备表0个, 原地更新0个, 重建1个"})) << Log();
  // The broker's certificate was signed by ca.crt, so a table that really read the new file can no
  // longer verify it.
  EXPECT_TRUE(WaitLine({"创建mqtt客户端: 连接mqtt服务器错误,准备重试", R"("table":"t")"})) << Log();
  // The one connection is from the first start: the kept table did not connect again and the
  // rebuilt one never got through.
  EXPECT_EQ(Count("mqtt客户端已连接! 设备表=t"), 1u) << Log();
}

}  // namespace

namespace {

// The payload picks the behaviour: "spin" never returns, a "slow" prefix sleeps 20 ms, and
// anything else returns at once. Each call that returns gives one fixed point for n1, so points on
// the bus count parsed messages.
const char* kCountingScript = R"js(
function OnConnectHandle() {
  _state.connects = (_state.connects || 0) + 1;
  logger.Info("connects=" + _state.connects);
}
function ParseHandle(topic, payload) {
  var t = payload.toString();
  if (t === "spin") { while (true) {} }
  if (t.indexOf("slow") === 0) { apilib.SleepMill(20); }
  return [{id: "n1", values: {d1: 1}, time: 1}];
})js";

TEST_F(TableClients, BrokerRestartResubscribesAndRunsTheHookAgain) {
  RunDriver();
  Subscriber bus(bus_.uri(), "data/#");
  ASSERT_EQ(
      Start(Instance(Table(
          "t1",
          R"({"server":")" + Server(devices_) + R"(","topic":"dev/data","javascript":)" +
              Quote(kCountingScript) + "}",
          R"([{"id":"n1"}])", R"(,"commands":[{"name":"c","ops":[{"responseTopic":"resp/1"}]}])"))),
      kOk);
  ASSERT_TRUE(WaitLog("订阅指令响应, 设备表=t1")) << Log();
  EXPECT_EQ(Count("connects=1"), 1u);
  devices_.Restart();
  ASSERT_TRUE(WaitLog("mqtt客户端: MQTT连接断开")) << Log();
  EXPECT_TRUE(WaitLog("mqtt客户端: 设备表t1 mqtt客户端准备重连..."));
  // Waits for the second occurrence, as the first is from before the restart. The longer limit
  // leaves room for the reconnect delay.
  ASSERT_TRUE(WaitLog("订阅指令响应, 设备表=t1", 2, std::chrono::seconds(30))) << Log();
  // The same table VM: _state kept between the two connects.
  EXPECT_EQ(Count("connects=2"), 1u) << Log();
  EXPECT_TRUE(Process::WaitFor(
      [&] { return BrokerSubscribed("resp/1", 0) && BrokerSubscribed("dev/data", 0); },
      std::chrono::seconds(5)));
  Device dev(devices_.uri());
  // Not JSON, but the script ignores the content; a point proves the whole path works again, from
  // subscription to bus.
  dev.Publish("dev/data", "x");
  EXPECT_EQ(bus.WaitFor(1).size(), 1u) << Log();
}

TEST_F(TableClients, NewStartReplacesClientsAndDeadBrokersHoldUpNoOne) {
  RunDriver();
  Subscriber bus(bus_.uri(), "data/#");
  const std::string js = R"(,"javascript":)" + Quote(kCountingScript);
  ASSERT_EQ(Start(Instance(Table(
                "t1", R"({"server":")" + Server(devices_) + R"(","topic":"old/data")" + js + "}",
                R"([{"id":"n1"}])"))),
            kOk);
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=t1, 订阅上报topic=map[old/data:0]")) << Log();
  // A non-routable broker that never answers beside a live one.
  ASSERT_EQ(
      Start(Instance(
          Table("dead", R"({"server":"tcp://10.255.255.1:1883","topic":"x"})", R"([{"id":"n1"}])") +
          "," +
          Table("t1", R"({"server":")" + Server(devices_) + R"(","topic":"new/data")" + js + "}",
                R"([{"id":"n1"}])"))),
      kOk);
  // The short limit is part of the test: t1 must not wait for the connection attempt to the dead
  // broker beside it.
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=t1, 订阅上报topic=map[new/data:0]", 1,
                      std::chrono::seconds(10)))
      << Log();
  EXPECT_FALSE(LineWith({"mqtt客户端已连接! 设备表=dead"}));
  // The old client was gone before the new one subscribed (it connected meanwhile, to take
  // commands from the swap on).
  ASSERT_TRUE(
      Process::WaitFor([&] { return BrokerSubscribed("new/data", 0); }, std::chrono::seconds(5)));
  // One snapshot, so that offsets can be compared as times. The order required is first connect,
  // second connect, a disconnect, then the subscription to new/data.
  const std::string broker = devices_.Log();
  const size_t first_connect = broker.find("New client connected");
  const size_t gone = broker.find("disconnected", first_connect);
  ASSERT_NE(gone, std::string::npos) << broker;
  EXPECT_LT(gone, broker.find("\tnew/data (QoS 0)")) << broker;
  EXPECT_LT(broker.find("New client connected", first_connect + 1), gone) << broker;
  // The quotes limit the count to this exact message, leaving out longer ones that begin the same
  // way. Two starts must still log it once.
  EXPECT_EQ(Count(R"("msg":"驱动启动")"), 1u);
  Device dev(devices_.uri());
  dev.Publish("old/data", "x");
  dev.Publish("new/data", "x");
  auto got = bus.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "data/p1/t1/n1");
  // Only the new subscription delivered: a second point would have come from the old one.
  EXPECT_EQ(bus.WaitFor(2, std::chrono::milliseconds(500)).size(), 1u);
}

TEST_F(TableClients, RunawayScriptIsInterruptedAndItsTableRecovers) {
  // 300 ms lies far above the script's 20 ms sleep, so only the endless loop can run into it.
  RunDriver("", {{"SCRIPTTIMEOUT", "300ms"}});
  Subscriber bus(bus_.uri(), "data/#");
  const std::string js = R"(,"javascript":)" + Quote(kCountingScript) + "}";
  ASSERT_EQ(Start(Instance(
                Table("spin", R"({"server":")" + Server(devices_) + R"(","topic":"spin/data")" + js,
                      R"([{"id":"n1"}])") +
                "," +
                Table("calm", R"({"server":")" + Server(devices_) + R"(","topic":"calm/data")" + js,
                      R"([{"id":"n1"}])"))),
            kOk);
  ASSERT_TRUE(WaitLog("订阅指令响应, 设备表=", 2)) << Log();
  Device dev(devices_.uri());
  // The spinning message goes first, so calm's point arriving as the first one shows that it was
  // not held up.
  dev.Publish("spin/data", "spin");
  dev.Publish("calm/data", "ok");
  auto got = bus.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "data/p1/calm/n1");
  ASSERT_TRUE(WaitLine({"报文解析: 数据处理脚本执行失败, 脚本执行超时: 设备表=spin, 时限=300ms",
                        R"("table":"spin")"}))
      << Log();
  // The same table gets an ordinary message after the interruption. The subscriber's list is
  // cumulative, so the new point is its second entry.
  dev.Publish("spin/data", "ok");
  got = bus.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].topic, "data/p1/spin/n1");
}

TEST_F(TableClients, BurstPastTheQueueNeverDeadlocksAndKeepsWhatFits) {
  // One device: the queue holds one message, 60 more may wait.
  RunDriver("", {{"OVERFLOW", "60"}});
  Subscriber bus(bus_.uri(), "data/#");
  ASSERT_EQ(Start(Instance(Table("t1",
                                 R"({"server":")" + Server(devices_) +
                                     R"(","topic":"dev/data","javascript":)" +
                                     Quote(kCountingScript) + "}",
                                 R"([{"id":"n1"}])"))),
            kOk);
  ASSERT_TRUE(WaitLog("订阅指令响应, 设备表=t1")) << Log();
  Device dev(devices_.uri());
  // Below the cap: nothing lost, though the script is far slower than the burst.
  for (int i = 0; i < 50; ++i) dev.Publish("dev/data", "slow");
  // 50 messages stay below the 61 that may wait (1 queued and 60 overflow), while parsing them one
  // by one takes about 50 × 20 ms = 1 s.
  EXPECT_EQ(bus.WaitFor(50).size(), 50u) << Log();
  EXPECT_EQ(Count("待处理报文超过上限"), 0u);
  // Far past it: the oldest waiting are dropped, counted and reported once.
  for (int i = 0; i < 1000; ++i) dev.Publish("dev/data", "slow");
  // Parsed one by one, 1000 messages would need about 20 s, so the backlog passes 61. The check
  // after this expects at least 111 points: the first 50 and a full backlog of 61.
  ASSERT_TRUE(
      WaitLine({"报文解析: 设备表t1待处理报文超过上限61, 已丢弃最早的报文共", R"("level":"WARN")"}))
      << Log();
  // Still alive and parsing: a later message still becomes a point.
  EXPECT_TRUE(Process::WaitFor(
      [&] { return bus.WaitFor(50 + 61, std::chrono::milliseconds(10)).size() >= 50 + 61; },
      std::chrono::seconds(30)));
  // Hundreds of messages may be dropped, yet the report must not be repeated for each.
  EXPECT_EQ(Count("待处理报文超过上限"), 1u);
}

}  // namespace

namespace {

TEST_F(TableClients, WebSocketAndBareAddresses) {
  // A broker with a WebSocket listener beside its plain one.
  const int ws = fixtures::FreePort();
  // `protocol` applies to the listener line before it, so the broker's own port stays plain for
  // the "bare" table and the device.
  Mosquitto broker("listener " + std::to_string(ws) + " 127.0.0.1\nprotocol websockets\n");
  RunDriver();
  Subscriber bus(bus_.uri(), "data/#");
  const std::string dev = R"([{"id":"n1"}])";
  // "bare" gives only a colon and a port, and must end up on the local broker over plain TCP. The
  // unsupported unix scheme fails its own table, not the start.
  ASSERT_EQ(
      Start(Instance(
          Table("ws",
                R"({"server":"ws://127.0.0.1:)" + std::to_string(ws) + R"(","topic":"ws/data"})",
                dev) +
          "," +
          Table("bare",
                R"({"server":":)" + std::to_string(broker.port()) + R"(","topic":"bare/data"})",
                dev) +
          "," + Table("unix", R"({"server":"unix:///tmp/mqtt.sock","topic":"u"})", dev))),
      kOk);
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=ws,")) << Log();
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=bare,")) << Log();
  EXPECT_TRUE(
      WaitLine({"驱动启动: 启动设备表mqtt客户端, 设备表=unix", "mqtt服务器地址协议unix不受支持"}));
  Device d(broker.uri());
  d.Publish("ws/data", R"({"id":"n1","values":{"d1":1},"time":1})");
  d.Publish("bare/data", R"({"id":"n1","values":{"d1":2},"time":2})");
  auto got = bus.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  // The tables have separate connections, so their points may arrive in either order; a set
  // compares them without regard to it.
  std::set<std::string> topics{got[0].topic, got[1].topic};
  EXPECT_EQ(topics, (std::set<std::string>{"data/p1/ws/n1", "data/p1/bare/n1"}));
}

}  // namespace
