// What an operator runs beside the service: --version, --check, --check-start, and the
// service manager's notifications of a running driver.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/services/driver_fixture.h"

namespace fixtures {
namespace {

// RunTool hands this list to Process next to the variables a test sets itself. The script timeout
// case sets SCRIPTTIMEOUT, which is also listed here, so a value given through env has to win over
// the list.
const std::vector<std::string> kUnset{
    "PROJECT",    "SERVICEID",   "GROUPID",       "CONFIG",        "VM",          "SCRIPTTIMEOUT",
    "SCRIPTHEAP", "QUEUEMEMORY", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};

ProcessResult RunTool(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {}) {
  // Each call starts a new process and waits up to 60 s for it, so no state passes from one run to
  // the next except through files.
  Process p(DriverBinary(), args, env, kUnset);
  return p.Wait(std::chrono::seconds(60));
}

TEST(Operations, VersionNamesTheProgramTheCommitAndTheLibraries) {
  const auto r = RunTool({"--version"});
  EXPECT_EQ(r.exit_status, 0);
  std::ifstream version(std::string(MQTT_DRIVER_SOURCE_DIR) + "/VERSION");
  std::string want;
  version >> want;
  // rfind with position 0 can match only at the very start, so this is a prefix test: 0 on a
  // match, npos otherwise. Reading VERSION with >> has already dropped its trailing newline.
  EXPECT_EQ(r.out.rfind("mqtt-driver " + want + " (commit ", 0), 0u) << r.out;
  for (const char* lib : {"script engine: V8 ", "gRPC:", "libmosquitto:", "Paho MQTT C:",
                          "librdkafka:", "rabbitmq-c:", "OpenSSL:"}) {
    EXPECT_NE(r.out.find(lib), std::string::npos) << lib << "\n" << r.out;
  }
  // And the usage lists it.
  const auto help = RunTool({"--help"});
  // The usage text is expected on standard error, while the version report above is read from
  // standard output.
  EXPECT_NE(help.err.find("--version"), std::string::npos) << help.err;
}

class CheckTest : public ::testing::Test {
 protected:
  // A configuration that would start: its bus and manager need not be there.
  std::string Good() const {
    // The fault cases edit this text by exact substring, so a change of spacing or quoting here
    // must be carried over to their replace calls.
    return "serviceId: s1\ndriver: {id: d1, name: n1}\n"
           "mq: {mqtt: {host: 127.0.0.1, port: 1, password: pw-not-shown}, spool: {dir: " +
           dir_.File("spool") + "}}\nmetrics: {enable: true, host: 127.0.0.1, port: \"0\"}\n";
  }
  // Rewrites etc/config.yaml on every call, so one test can check several configurations in turn.
  // The program is given the directory, not the file.
  ProcessResult Check(const std::string& config, std::vector<std::string> more = {},
                      const std::map<std::string, std::string>& env = {}) {
    dir_.Write("etc/config.yaml", config);
    std::vector<std::string> args{"--check", "--config", dir_.File("etc")};
    args.insert(args.end(), more.begin(), more.end());
    return RunTool(args, env);
  }
  // GoogleTest builds a new fixture for each test, so files written here, such as start.json or
  // a-file, are not seen by another test.
  TempDir dir_;
};

TEST_F(CheckTest, AGoodConfigurationPassesMaskedAndNothingIsWritten) {
  const auto r = Check(Good());
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("检查结果: 通过"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ServiceID:s1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("scriptTimeout=10000ms"), std::string::npos) << r.out;
  // Both streams are searched, because a password could come out in the report as well as in an
  // error.
  EXPECT_EQ((r.out + r.err).find("pw-not-shown"), std::string::npos) << "a password shown";
  // The spool directory start-up would make is not made by the check.
  EXPECT_NE(r.out.find("不存在, 启动时创建"), std::string::npos) << r.out;
  // Looks at the disk itself, so the test does not rest on the report's own statement that the
  // directory is missing.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("spool")));
}

TEST_F(CheckTest, EachFaultIsStartUpsOwnTextAndExitOne) {
  struct Case {
    std::string name;
    std::string config;
    std::map<std::string, std::string> env;
    std::string want;  // on standard error
  };
  const std::string good = Good();
  // Changes the first match only. That is why the listener host case includes the quoted port in
  // its pattern: the bus settings hold the same host earlier in the text and would be changed
  // instead. A pattern that no longer occurs makes std::string::replace throw std::out_of_range,
  // so a stale case cannot pass unnoticed.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // An ordinary file that the spool case names as its directory; it must exist before the loop
  // below runs.
  dir_.Write("a-file", "x");
  // The listener host case uses an address from a range reserved for documentation, which a
  // machine does not normally own, so binding to it fails. The port stays 0 there, which leaves
  // the address as the sole reason.
  const std::vector<Case> cases = {
      {"no service id", replace("serviceId: s1", "serviceId: \"\""), {}, "服务id不能为空"},
      {"bus type",
       good + "mq.type: amqp\n",
       {{"MQ.TYPE", "amqp"}},
       "初始化消息队列错误,未知mq类型"},
      {"bus setting",
       replace("port: 1,", "port: 1, protocolVersion: 5,"),
       {},
       "初始化消息队列错误,mq.mqtt.protocolVersion 5 不支持"},
      {"spool is a file",
       replace(dir_.File("spool"), dir_.File("a-file")),
       {},
       "初始化本地暂存错误,spool: " + dir_.File("a-file") + " is not a directory"},
      {"listener port",
       replace("port: \"0\"", "port: \"http\""),
       {},
       "metrics启动: 地址=127.0.0.1:http. listen tcp 127.0.0.1:http: invalid port \"http\""},
      {"listener host",
       replace("host: 127.0.0.1, port: \"0\"", "host: 192.0.2.1, port: \"0\""),
       {},
       "metrics启动: 地址=192.0.2.1:0. listen tcp 192.0.2.1:0: Cannot assign requested address"},
      {"script timeout",
       good,
       {{"SCRIPTTIMEOUT", "10"}},
       "scriptTimeout配置错误: 数值 10 缺少单位"},
      {"a duration",
       good + "driverGrpc: {waitTime: 0s}\n",
       {},
       "配置解析错误:  driverGrpc.waitTime 必须大于0"},
  };
  for (const auto& c : cases) {
    const auto r = Check(c.config, {}, c.env);
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the case name in
    // the message tells which one it was.
    EXPECT_EQ(r.exit_status, 1) << c.name << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << "\n" << r.err;
  }
}

// A start configuration on an unreachable broker: a sound table; with `bad`, also one whose
// script throws at its top level and one whose broker address has a scheme nobody speaks.
std::string StartConfig(bool bad) {
  // The script goes in without added quotes, so the caller must pass a complete JSON string
  // literal. In the raw literals below, \n is two characters that the JSON parser turns into a
  // line break. For id "ok" the table subscribes to d/ok/+ and its device has the topic d/ok/n1.
  auto table = [](const std::string& id, const std::string& server, const std::string& script) {
    return R"({"id":")" + id + R"(","device":{"settings":{"server":")" + server +
           R"(","topic":"d/)" + id + R"(/+","javascript":)" + script +
           R"(}},"devices":[{"id":"n1","name":"n1","settings":{"topic":"d/)" + id + R"(/n1"}}]})";
  };
  const std::string good =
      R"js("function ParseHandle(topic, payload) { return [] }\nfunction CommandHandle() { return {} }")js";
  std::string tables = table("ok", "tcp://127.0.0.1:1", good);
  if (bad) {
    tables +=
        "," + table("throws", "tcp://127.0.0.1:1",
                    R"js("function ParseHandle() { return [] }\nthrow new Error('at the top')")js");
    // Uses the sound script, so that the address scheme is the one thing that can make this table
    // fail.
    tables += "," + table("scheme", "gopher://127.0.0.1:1", good);
  }
  return R"({"id":"i1","tables":[)" + tables + "]}";
}

TEST_F(CheckTest, CheckStartBuildsEveryTableAndNamesWhatWouldFail) {
  dir_.Write("start.json", StartConfig(true));
  const auto r = Check(Good(), {"--check-start", dir_.File("start.json")});
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  // Cuts one table's part out of the report, from its heading to the next blank line or the end of
  // the output. The same result line can appear for several tables, so a search of the whole
  // report would not show whose it is. A missing heading gives an empty string, on which the
  // searches below fail.
  auto section = [&](const std::string& id) {
    const size_t at = r.out.find("设备表 " + id + ":");
    if (at == std::string::npos) return std::string();
    const size_t end = r.out.find("\n\n", at);
    return r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  const std::string ok = section("ok");
  EXPECT_NE(ok.find("脚本处理函数: ParseHandle, CommandHandle"), std::string::npos) << r.out;
  // The plus sign comes from the table's topic pattern, while the device's own topic is d/ok/n1,
  // so the report is expected to show the subscription and not the device topic.
  EXPECT_NE(ok.find("订阅数据主题: d/ok/+ (qos 0)"), std::string::npos) << r.out;
  EXPECT_NE(ok.find("结果: 可以启动"), std::string::npos) << r.out;
  const std::string throws = section("throws");
  EXPECT_NE(throws.find("驱动启动: 创建客户端失败, 设备表=throws"), std::string::npos) << r.out;
  EXPECT_NE(throws.find("at the top"), std::string::npos) << r.out;
  EXPECT_NE(throws.find("结果: 启动失败"), std::string::npos) << r.out;
  const std::string scheme = section("scheme");
  EXPECT_NE(scheme.find("gopher"), std::string::npos) << r.out;
  EXPECT_NE(scheme.find("结果: 启动失败"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("驱动启动: 设备表throws不能启动"), std::string::npos) << r.err;

  // Without the two bad tables it passes.
  dir_.Write("start.json", StartConfig(false));
  // Same path as before with new content: the sound table was also in the failing run, so the exit
  // status now depends on the two others being gone.
  const auto fine = Check(Good(), {"--check-start", dir_.File("start.json")});
  EXPECT_EQ(fine.exit_status, 0) << fine.out << fine.err;
  dir_.Write("start.json", "{not json");
  const auto bad = Check(Good(), {"--check-start", dir_.File("start.json")});
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_NE(bad.err.find("驱动启动: 反序列化配置失败"), std::string::npos) << bad.err;
}

// A TLS file that is a pipe, a device or a huge file is that table's error in the check too,
// and the check ends: it neither reads without end nor waits for a writer.
TEST_F(CheckTest, CheckStartNamesTlsFilesThatAreNoBoundedRegularFiles) {
  const auto [fifo, huge] = fixtures::MakeNoTlsFiles(dir_);
  auto table = [](const std::string& id, const std::string& cafile) {
    return R"({"id":")" + id +
           R"(","device":{"settings":{"server":"ssl://127.0.0.1:1","ssl":"true","certtype":"Self signed","cafile":")" +
           cafile +
           R"(","javascript":"function ParseHandle() { return [] }"}},"devices":[{"id":"n1"}]})";
  };
  dir_.Write("start.json", R"({"id":"i1","tables":[)" + table("fifo", fifo) + "," +
                               table("zero", "/dev/zero") + "," + table("huge", huge) + "]}");
  const auto r = Check(Good(), {"--check-start", dir_.File("start.json")});
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  for (const auto& [id, why] :
       std::vector<std::pair<std::string, std::string>>{{"fifo", "not a regular file"},
                                                        {"zero", "not a regular file"},
                                                        {"huge", "larger than 4 MiB"}}) {
    const size_t at = r.out.find("设备表 " + id + ":");
    ASSERT_NE(at, std::string::npos) << id << "\n" << r.out;
    const std::string section = r.out.substr(at, r.out.find("\n\n", at) - at);
    EXPECT_NE(section.find(why), std::string::npos) << id << "\n" << section;
    EXPECT_NE(section.find("结果: 启动失败"), std::string::npos) << id << "\n" << section;
  }
}

// The service manager's end of NOTIFY_SOCKET: every datagram, in order.
class NotifySocket {
 public:
  // Must be constructed before the driver starts, because the path has to be bound by the time the
  // driver sends to it.
  explicit NotifySocket(const std::string& path) : path_(path) {
    // A datagram socket keeps message boundaries, so one recv yields one notification.
    // SOCK_CLOEXEC keeps the descriptor out of the driver process started later.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts a path that does not fit sun_path, and the socket would then be bound under
    // another name, so the path has to be short.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // 200000 microseconds, or 0.2 s: recv returns at least that often, which lets the reader look
    // at done_ again and bounds the wait in the destructor.
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Started in the constructor body, when the members declared after reader_, among them the
    // mutex and both vectors, already exist. Starting it in the initializer list would let the
    // thread use them too early.
    reader_ = std::thread([this] {
      char buf[4096];
      while (!done_) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // Covers the receive timeout, which returns -1, as well as an empty datagram; neither is
        // recorded.
        if (n <= 0) continue;
        // One lock covers both appends, so got_ and at_ keep equal lengths and the same index
        // means the same datagram, as LongestGap requires.
        std::lock_guard lock(mu_);
        got_.emplace_back(buf, static_cast<size_t>(n));
        at_.push_back(std::chrono::steady_clock::now());
      }
    });
  }
  ~NotifySocket() {
    // The flag comes first, or join would not return, and the descriptor is closed last, so the
    // reader never calls recv on a closed one.
    done_ = true;
    reader_.join();
    ::close(fd_);
  }
  // Returns a copy, so the caller can walk it while the reader goes on appending.
  std::vector<std::string> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  size_t Count(const std::string& prefix) {
    size_t n = 0;
    // Locking happens inside Got. Taking mu_ here as well would deadlock, as std::mutex is not
    // recursive.
    for (const auto& m : Got()) n += m.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // The longest time from `since` to now without a datagram that begins with `prefix`.
  std::chrono::steady_clock::duration LongestGap(const std::string& prefix,
                                                 std::chrono::steady_clock::time_point since) {
    std::lock_guard lock(mu_);
    std::chrono::steady_clock::duration gap{};
    // Starting from since makes the wait for the first matching datagram count as a gap too.
    auto last = since;
    for (size_t i = 0; i < got_.size(); ++i) {
      if (got_[i].rfind(prefix, 0) != 0 || at_[i] < since) continue;
      gap = std::max(gap, at_[i] - last);
      last = at_[i];
    }
    // The stretch from the last match to now is included, so pings that have ceased show up. With
    // matches 0.5 s and 1.5 s after since and a call at 1.8 s, the gaps are 0.5, 1.0 and 0.3 s,
    // and the result is 1.0 s. With no match at all it is the whole time since then.
    return std::max(gap, std::chrono::steady_clock::now() - last);
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> got_;                           // guarded by mu_
  std::vector<std::chrono::steady_clock::time_point> at_;  // guarded by mu_: when each came
};

class NotifyTest : public DriverTest {};

TEST_F(NotifyTest, ReadyAfterTheStreamsPingsWhileAliveStoppingLast) {
  NotifySocket sock(dir_.File("notify"));
  // The watchdog period is 0.4 s, short enough for the three pings awaited below to come quickly.
  RunDriver("", {{"NOTIFY_SOCKET", dir_.File("notify")}, {"WATCHDOG_USEC", "400000"}});
  // Ready once the seven streams are open (RunDriver waited for them) and the bus is up.
  ASSERT_TRUE(
      Process::WaitFor([&] { return sock.Count("READY=1") == 1; }, std::chrono::seconds(20)));
  ASSERT_TRUE(
      Process::WaitFor([&] { return sock.Count("WATCHDOG=1") >= 3; }, std::chrono::seconds(20)))
      << Log();
  driver_->Signal(SIGTERM);
  const auto r = driver_->Wait(std::chrono::seconds(20));
  driver_.reset();
  EXPECT_EQ(r.exit_status, 0);
  const auto got = sock.Got();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().rfind("STOPPING=1", 0), 0u) << got.back();
  // READY=1 and STATUS= are expected in the same datagram, so the message itself is fetched and
  // searched rather than counted.
  const auto ready = std::find_if(got.begin(), got.end(),
                                  [](const std::string& m) { return m.rfind("READY=1", 0) == 0; });
  ASSERT_NE(ready, got.end());
  EXPECT_NE(ready->find("STATUS="), std::string::npos) << *ready;
  EXPECT_EQ(sock.Count("READY=1"), 1u);
  EXPECT_EQ(sock.Count("STOPPING=1"), 1u);
  // No stuck source while the driver served.
  EXPECT_EQ(sock.Count("STATUS=看门狗"), 0u) << Log();
}

// A paused bus and tables whose calls take nearly their time limit on every parse thread: the
// threads wait within bounds, nothing is stuck, and the pings go on (a stuck executor stopping
// them is the liveness tests').
TEST_F(NotifyTest, APausedBusAndCallsNearTheirLimitDoNotStopThePings) {
  NotifySocket sock(dir_.File("notify"));
  // A source is stuck after half the period: 1 s.
  RunDriver("", {{"NOTIFY_SOCKET", dir_.File("notify")},
                 {"WATCHDOG_USEC", "2000000"},
                 {"SCRIPTTIMEOUT", "1500ms"}});
  ASSERT_TRUE(
      Process::WaitFor([&] { return sock.Count("READY=1") == 1; }, std::chrono::seconds(20)));
  const std::string slow = R"js(
function ParseHandle(topic, payload) {
  var t0 = Date.now();
  while (Date.now() - t0 < 1400) {}
  logger.Info("slow call done");
  return [{id: "n1", values: {d1: 1}}];
})js";
  std::string tables;
  for (int t = 0; t < 4; ++t) {
    const std::string id = "s" + std::to_string(t);
    tables +=
        std::string(t > 0 ? "," : "") + R"({"id":")" + id +
        R"(","project":"p1","device":{"tags":[{"id":"d1"}],"settings":{"server":"tcp://127.0.0.1:)" +
        std::to_string(devices_.port()) + R"(","topic":")" + id + R"(/data","javascript":)" +
        Quote(slow) + R"(}},"devices":[{"id":"n1"}]})";
  }
  ASSERT_EQ(Start(R"({"device":{"settings":{}},"tables":[)" + tables + "]}"),
            R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(WaitLog("订阅上报topic", 4)) << Log();
  const auto since = std::chrono::steady_clock::now();
  bus_.Pause();
  fixtures::Device dev(devices_.uri());
  for (int round = 0; round < 3; ++round) {
    for (int t = 0; t < 4; ++t) dev.Publish("s" + std::to_string(t) + "/data", "{}");
  }
  // Twelve calls of 1.4 s on the parse threads, the bus answering nothing meanwhile. Tables
  // made by one start may share an engine instance, so a call can also end waiting for a
  // neighbour's near-limit call: that is a call ended on a parse thread all the same.
  EXPECT_TRUE(Process::WaitFor(
      [&] { return Count("slow call done") + Count("共享脚本引擎被其他设备表的脚本占用") >= 12; },
      std::chrono::seconds(60)))
      << Log();
  bus_.Resume();
  EXPECT_EQ(sock.Count("STATUS=看门狗"), 0u) << Log();
  // Time is what the service manager checks: no gap between pings as long as the period.
  EXPECT_LT(sock.LongestGap("WATCHDOG=1", since), std::chrono::seconds(2));
}

TEST_F(NotifyTest, WithoutTheSocketNothingIsSentAndNoWatchdogRuns) {
  // WATCHDOG_USEC is set without a socket, to show that the period alone does not start a
  // watchdog.
  RunDriver("", {{"WATCHDOG_USEC", "400000"}});
  EXPECT_FALSE(LineWith({"看门狗"})) << Log();
}

// The series the alert rules and the dashboard ask for are ones a running driver serves.
class SeriesTest : public DriverTest {};

TEST_F(SeriesTest, EverySeriesTheRulesAndTheDashboardUseIsOnTheMetricsPage) {
  mq_extra_ = ", spool: {dir: " + dir_.File("spool") + "}";
  RunDriver(MetricsOn());
  // The broker address stands in the outer device settings and the topic and script in the table's
  // own, so t1 can connect only if the table takes over the outer address.
  const std::string start =
      R"({"device":{"settings":{"server":"tcp://127.0.0.1:)" + std::to_string(devices_.port()) +
      R"("}},"tables":[{"id":"t1","device":{"settings":{"topic":"dev/data","javascript":)"
      R"js("function ParseHandle(t, p) { return [] }")js"
      R"(}},"devices":[{"id":"n1"}]}]})";
  ASSERT_EQ(Start(start), R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(WaitSample("mqtt_driver_broker_connected{table=\"t1\"}", 1)) << Log();
  const std::string page = Page();
  std::set<std::string> served;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Cuts at the first brace or space: a line beginning mqtt_driver_broker_connected{table= is
    // stored as mqtt_driver_broker_connected.
    served.insert(line.substr(0, line.find_first_of("{ ")));
  }
  const std::string src = MQTT_DRIVER_SOURCE_DIR;
  for (const char* file : {"/deploy/prometheus/alerts.yml", "/deploy/grafana/mqtt-driver.json"}) {
    std::ifstream in(src + file);
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    // Applied to the whole text of each file, so a matching name in a comment or a title must be
    // served as well.
    const std::regex name(R"((mqtt_driver|process)_[a-z0-9_]+)");
    size_t used = 0;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), name);
         it != std::sregex_iterator(); ++it) {
      const std::string series = it->str();
      ++used;
      EXPECT_EQ(served.count(series), 1u)
          << file << " uses " << series << ", which the metrics page does not serve";
    }
    // A file that cannot be opened gives an empty text and no matches, and the loop would then
    // pass without checking anything. Repeated uses of a series count each time.
    EXPECT_GT(used, 10u) << file;
  }
}

}  // namespace
}  // namespace fixtures
