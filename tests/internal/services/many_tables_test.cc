// Many tables in one process, through the built program and real brokers: the thread count
// does not grow with the tables, a flood is bounded by the queue memory and leaves a quiet
// table's points flowing, answers past the budget are dropped and counted, busy table VMs hold
// up no other table's resends, and a start keeps the old tables serving until the new ones
// are built.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/services/driver_fixture.h"

namespace {

using fixtures::Device;
using fixtures::Process;
using fixtures::Quote;
using fixtures::Subscriber;
using namespace std::chrono_literals;

constexpr const char* kOk = R"({"code":200,"error":"","result":null})";

// Under ThreadSanitizer the process runs ten times slower: 200 tables and a flood measure
// nothing there. Under AddressSanitizer freed memory is held in quarantine, so resident memory
// says nothing of the queues.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryQuarantined = true;
#else
constexpr bool kMemoryQuarantined = false;
#endif

// "slow" commands hold the table VM for 6 s, "brief" ones 200 ms; a payload over 1000 bytes
// takes 20 ms to parse; answers take 200 ms.
constexpr const char* kScript = R"js(
function ParseHandle(topic, payload) {
  if (payload.length > 1000) apilib.SleepMill(20);
  return [{id: "n1", values: {d1: 1}}];
}
function CommandHandle(topic, id, cmd, client, serial, cid) {
  var text = JSON.stringify(cmd);
  if (text.indexOf("slow") >= 0) apilib.SleepMill(6000);
  if (text.indexOf("brief") >= 0) apilib.SleepMill(200);
  return {sendTopic: "cmd/" + TABLE, sendData: text, result: "sent"};
}
function ResponseHandle(client, topic, payload) {
  apilib.SleepMill(200);
  return "";
})js";

// A field of /proc/<pid>/status ("Threads", "VmRSS" in kB).
long Status(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The thread names the README lists (the first column of its thread table, `N` standing for a
// number and `*` for any text), as patterns.
std::vector<std::regex> ListedThreads() {
  std::ifstream in(std::string(MQTT_DRIVER_SOURCE_DIR) + "/README.md");
  std::string line;
  bool in_table = false;
  std::vector<std::regex> out;
  while (std::getline(in, line)) {
    if (line.rfind("### Threads", 0) == 0) {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    if (line.rfind("## ", 0) == 0 || line.rfind("### ", 0) == 0) break;
    if (line.rfind("| `", 0) != 0) continue;
    const std::string cell = line.substr(1, line.find('|', 1) - 1);
    for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at)) {
      const size_t end = cell.find('`', at + 1);
      if (end == std::string::npos) break;
      std::string pattern;
      for (char c : cell.substr(at + 1, end - at - 1)) {
        if (c == 'N') {
          pattern += "[0-9]+";
        } else if (c == '*') {
          pattern += ".*";
        } else if (std::string("\\^$.|?+()[]{}").find(c) != std::string::npos) {
          pattern += std::string("\\") + c;
        } else {
          pattern += c;
        }
      }
      out.emplace_back(pattern);
      at = end + 1;
    }
  }
  return out;
}

// The name of each of the process's threads.
std::vector<std::string> ThreadsOf(pid_t pid) {
  std::vector<std::string> names;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(e.path() / "comm");
    std::getline(in, names.emplace_back());
  }
  return names;
}

// Thread names of the process that the README does not list.
std::set<std::string> UnlistedThreads(pid_t pid) {
  const auto listed = ListedThreads();
  std::set<std::string> out;
  for (const auto& name : ThreadsOf(pid)) {
    const bool known = std::any_of(listed.begin(), listed.end(),
                                   [&](const std::regex& r) { return std::regex_match(name, r); });
    if (!known) out.insert(name);
  }
  return out;
}

// The process's threads other than the gRPC library's own, whose pools come and go with its
// work.
long OwnThreads(pid_t pid) {
  static const std::set<std::string> library = {"grpc_global_tim", "default-executo",
                                                "resolver-execut", "event_engine", "timer_manager"};
  const auto names = ThreadsOf(pid);
  return std::count_if(names.begin(), names.end(),
                       [](const std::string& name) { return library.count(name) == 0; });
}

// The process's threads by name, for failure messages.
std::string ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  for (const auto& name : ThreadsOf(pid)) ++names[name];
  std::ostringstream out;
  for (const auto& [name, n] : names) out << name << "×" << n << " ";
  return out.str();
}

class ManyTables : public fixtures::DriverTest {
 protected:
  // A table `id` reading `<id>/data`, its commands answered on `<id>/resp`; `more` is added
  // to its script.
  std::string Table(const std::string& id, const std::string& more = "") const {
    return R"({"id":")" + id +
           R"(","project":"p1","device":{"tags":[{"id":"d1"}],"settings":{"server":"tcp://127.0.0.1:)" +
           std::to_string(devices_.port()) + R"(","topic":")" + id + R"(/data","javascript":)" +
           Quote("var TABLE = \"" + id + "\";" + kScript + more) +
           R"(},"commands":[{"name":"c","ops":[{"responseTopic":")" + id +
           R"(/resp"}]}]},"devices":[{"id":"n1"}]})";
  }
  // Tables t<from>..t<to - 1>, and `more` tables.
  std::string Tables(int from, int to, const std::string& more = "") const {
    std::string out = R"({"device":{"settings":{}},"tables":[)" + more;
    for (int i = from; i < to; ++i) {
      out += (i > from || !more.empty() ? "," : "") + Table("t" + std::to_string(i));
    }
    return out + "]}";
  }
  // Publishes to `<prefix>N/data` of each of `n` tables until every one has a point on the bus
  // (a table whose subscription came late missed its message).
  ::testing::AssertionResult EachTableGetsAPoint(Device& dev, Subscriber& bus,
                                                 const std::string& prefix, int n) {
    std::set<std::string> seen;
    const bool all = Process::WaitFor(
        [&] {
          for (int i = 0; i < n; ++i) {
            const std::string id = prefix + std::to_string(i);
            if (seen.count(id) == 0) dev.Publish(id + "/data", "x");
          }
          seen = TablesWithPoints(bus.WaitFor(1'000'000, 500ms));
          return seen.size() == static_cast<size_t>(n);
        },
        60s);
    if (all) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << seen.size() << " tables with points\n"
                                         << Log().substr(0, 4000);
  }
  // Tables whose point is among the messages.
  static std::set<std::string> TablesWithPoints(const std::vector<Subscriber::Msg>& got) {
    std::set<std::string> tables;
    for (const auto& m : got) {
      const auto at = m.topic.find("/p1/");
      if (at != std::string::npos)
        tables.insert(m.topic.substr(at + 4, m.topic.rfind('/') - at - 4));
    }
    return tables;
  }
};

TEST_F(ManyTables, TwoHundredTablesGetTheirPointsOnAFixedSetOfThreads) {
  if (kSlowBuild) GTEST_SKIP() << "200 tables under ThreadSanitizer";
  RunDriver(MetricsOn());
  Subscriber bus(bus_.uri(), "data/#");
  ASSERT_EQ(Start(Tables(0, 1)), kOk);
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=t0")) << Log();
  Device dev(devices_.uri());
  dev.Publish("t0/data", "x");
  ASSERT_EQ(bus.WaitFor(1, 20s).size(), 1u) << Log();
  ASSERT_FALSE(Page().empty());  // the listeners' threads too
  const long one = OwnThreads(driver_->pid());
  const std::string one_names = ThreadNames(driver_->pid());

  // t0 is kept: 199 new subscriptions.
  ASSERT_EQ(Start(Tables(0, 200), 60s), kOk);
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=", 200, 60s)) << Log();
  ASSERT_TRUE(EachTableGetsAPoint(dev, bus, "t", 200));
  // Every thread of ours belongs to a fixed set: none was added for the 199 more tables.
  ASSERT_FALSE(Page().empty());
  const long many = OwnThreads(driver_->pid());
  EXPECT_EQ(many, one) << "one table: " << one_names
                       << "\n200 tables: " << ThreadNames(driver_->pid());
  // Every thread is one the README lists.
  ASSERT_FALSE(ListedThreads().empty());
  const auto unlisted = UnlistedThreads(driver_->pid());
  EXPECT_TRUE(unlisted.empty()) << ThreadNames(driver_->pid()) << "\nnot in the README: "
                                << std::accumulate(unlisted.begin(), unlisted.end(), std::string(),
                                                   [](std::string a, const std::string& b) {
                                                     return a + b + " ";
                                                   });
}

TEST_F(ManyTables, AFloodPastTheQueueMemoryDropsItsOldestAndSparesTheQuietTable) {
  if (kSlowBuild) GTEST_SKIP() << "a flood under ThreadSanitizer";
  RunDriver(MetricsOn() + "queueMemory: 8\n");
  Subscriber bus(bus_.uri(), "data/#");
  ASSERT_EQ(Start(Tables(0, 2)), kOk);
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=", 2)) << Log();
  Device dev(devices_.uri());
  dev.Publish("t1/data", "x");
  ASSERT_EQ(bus.WaitFor(1, 20s).size(), 1u) << Log();
  const long rss_before = Status(driver_->pid(), "VmRSS");

  // 256 MiB for t0 in 512 KiB messages, each taking 20 ms to parse: about 30 times its budget
  // waits at the flood's peak. Meanwhile t1 gets a message as soon as its last one's point
  // arrived, each within two seconds.
  const std::string big(size_t{512} * 1024, 'x');
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    for (int i = 0; i < 512; ++i) dev.Publish("t0/data", big);
    flooding = false;
  });
  long rss_peak = rss_before;
  int quiet_sent = 0;
  auto quiet_round = [&] {
    dev.Publish("t1/data", "x");
    ++quiet_sent;
    const size_t want = static_cast<size_t>(quiet_sent) + 1;
    auto quiet_points = [](const std::vector<Subscriber::Msg>& got) {
      size_t n = 0;
      for (const auto& m : got) n += m.topic == "data/p1/t1/n1";
      return n;
    };
    const auto got =
        bus.WaitUntil([&](const auto& msgs) { return quiet_points(msgs) >= want; }, 2s);
    rss_peak = std::max(rss_peak, Status(driver_->pid(), "VmRSS"));
    return quiet_points(got) >= want;
  };
  int late = 0;
  while (flooding) late += quiet_round() ? 0 : 1;
  flood.join();
  for (int i = 0; i < 10; ++i) late += quiet_round() ? 0 : 1;
  EXPECT_EQ(late, 0) << "quiet points later than two seconds";
  // Every point of the quiet table arrives, none late for the flood.
  ASSERT_TRUE(Process::WaitFor(
      [&] {
        size_t n = 0;
        for (const auto& m : bus.WaitFor(1'000'000, 100ms)) n += m.topic == "data/p1/t1/n1";
        return n >= static_cast<size_t>(quiet_sent) + 1;
      },
      30s))
      << Log().substr(0, 4000);
  if (!kMemoryQuarantined) {
    EXPECT_LT(rss_peak - rss_before, 96 * 1024) << "kB over the " << rss_before << " kB before";
  }
  EXPECT_TRUE(Process::WaitFor(
      [&] { return Sample(Page(), R"(mqtt_driver_overflow_dropped_total{table="t0"})") > 0; },
      20s));
  EXPECT_EQ(Sample(Page(), R"(mqtt_driver_overflow_dropped_total{table="t1"})"), 0);
  EXPECT_LE(Sample(Page(), "mqtt_driver_queue_memory_limit_bytes"), 8 << 20);
  // Logged once in each 10 s, however many were dropped.
  EXPECT_TRUE(WaitLine({"报文解析: 设备表t0待处理报文超过内存上限", R"("level":"WARN")"}));
  EXPECT_LE(Count("报文解析: 设备表t0待处理报文超过内存上限"), 2u);
  EXPECT_EQ(Count("报文解析: 设备表t1待处理报文超过"), 0u);
}

TEST_F(ManyTables, AnswersPastTheBudgetWhileTheAnswerScriptSleepsAreDroppedAndCounted) {
  RunDriver(MetricsOn() + "queueMemory: 1\n");
  ASSERT_EQ(Start(Tables(0, 1)), kOk);
  ASSERT_TRUE(WaitLog("订阅指令响应, 设备表=t0")) << Log();
  Device dev(devices_.uri());
  // Each answer takes 200 ms; 64 KiB answers come far faster than that.
  const std::string answer(size_t{64} * 1024, 'a');
  for (int i = 0; i < 100; ++i) dev.Publish("t0/resp", answer);
  EXPECT_TRUE(Process::WaitFor(
      [&] { return Sample(Page(), R"(mqtt_driver_responses_dropped_total{table="t0"})") > 0; },
      20s))
      << Log().substr(0, 4000);
  EXPECT_TRUE(
      WaitLine({"接收指令响应消息: 设备表t0待处理的指令响应超过上限", R"("level":"WARN")"}));
  EXPECT_EQ(Count("接收指令响应消息: 设备表t0待处理的指令响应超过上限"), 1u);
}

TEST_F(ManyTables, BusyTableVmsHoldUpNoOtherTablesResends) {
  RunDriver("", {{"SCRIPTTIMEOUT", "20s"}});
  Subscriber commands(devices_.uri(), "cmd/#");
  ASSERT_EQ(Start(Tables(0, 5)), kOk);
  ASSERT_TRUE(WaitLog("订阅指令响应, 设备表=", 5)) << Log();
  // t0..t3: a command whose answer is waited for, then one that holds the table VM for 6 s:
  // each second the first one's resend finds its VM busy.
  const std::string waited = R"({"ops":[{"param":"w","responseTimeout":1,"commandRetryCount":3}]})";
  std::vector<std::thread> slow;
  for (int i = 0; i < 4; ++i) {
    const std::string id = "t" + std::to_string(i);
    ASSERT_NE(Run(id, waited).find("sent"), std::string::npos) << Log();
    slow.emplace_back([this, id] { Run(id, R"({"ops":[{"param":"slow"}]})"); });
  }
  ASSERT_TRUE(WaitLog("发送指令: 未收到设备响应", 4)) << Log();
  // t4's command is resent every second all the same.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_NE(Run("t4", R"({"ops":[{"param":"e","responseTimeout":1,"commandRetryCount":3}]})")
                .find("sent"),
            std::string::npos);
  auto got = commands.WaitFor(4 + 4 + 4, 10s);
  std::vector<std::chrono::steady_clock::time_point> t4;
  for (const auto& m : got) {
    if (m.topic == "cmd/t4") t4.push_back(m.at);
  }
  ASSERT_GE(t4.size(), 4u) << Log().substr(0, 4000);
  // The third resend within 3 s and a half of the command, while t0..t3 are still busy.
  EXPECT_LT(t4[3] - sent, 3500ms);
  for (auto& t : slow) t.join();
  EXPECT_TRUE(LineWith({"设备表t0的脚本执行器忙", "本次不重发"})) << Log().substr(0, 4000);
}

TEST_F(ManyTables, CommandsDuringAStartAreAnsweredByTheOldTables) {
  if (kSlowBuild) GTEST_SKIP() << "200 tables under ThreadSanitizer";
  RunDriver();
  ASSERT_EQ(Start(Tables(0, 1)), kOk);
  ASSERT_TRUE(WaitLog("订阅指令响应, 设备表=t0")) << Log();
  // The new start has 200 other tables; t0 answers until they are built.
  ::driver::StartRequest start;
  start.set_request("big");
  start.set_config(Tables(1, 201));
  ASSERT_TRUE(manager_.start.Send(start));
  std::atomic<bool> started{false};
  std::thread awaiting([&] {
    EXPECT_TRUE(manager_.start.Await("big", 60s));
    started = true;
  });
  int answered = 0;
  std::vector<std::string> refused;
  while (!started) {
    const std::string reply = Run("t0", R"({"ops":[{"param":"p"}]})");
    if (reply.find("sent") != std::string::npos) {
      ++answered;
    } else {
      refused.push_back(reply);
    }
  }
  awaiting.join();
  EXPECT_GE(answered, 2) << Log().substr(0, 4000);
  // Refused only once the new tables are in (t0 is not one of them), but for the one command
  // that was under way on t0 when the old tables were stopped: its script interrupted, or its
  // publish finding the connection closed; that one comes first.
  size_t under_way = 0;
  for (size_t i = 0; i < refused.size(); ++i) {
    const std::string& r = refused[i];
    if (r.find("设备表客户端不存在") != std::string::npos) continue;
    EXPECT_TRUE(r.find("脚本执行被中断: 驱动停止") != std::string::npos ||
                r.find("mqtt客户端已关闭") != std::string::npos)
        << r;
    EXPECT_EQ(i, 0u) << r;
    ++under_way;
  }
  EXPECT_LE(under_way, 1u);
  for (const auto& r : refused) EXPECT_EQ(r.find("设备不存在"), std::string::npos) << r;
  EXPECT_NE(Run("t0", R"({"ops":[{"param":"p"}]})").find("设备表客户端不存在"), std::string::npos);
}

TEST_F(ManyTables, CommandsToAKeptAndARebuiltTableDuringAStartOfTwoHundredOthersAllSucceed) {
  if (kSlowBuild) GTEST_SKIP() << "200 tables under ThreadSanitizer";
  RunDriver();
  ASSERT_EQ(Start(Tables(0, 0, Table("kept") + "," + Table("rebuilt"))), kOk);
  ASSERT_TRUE(WaitLog("订阅指令响应, 设备表=kept")) << Log();
  ASSERT_TRUE(WaitLog("订阅指令响应, 设备表=rebuilt")) << Log();
  // kept as it was, rebuilt with another script, and 200 new tables.
  ::driver::StartRequest start;
  start.set_request("big");
  start.set_config(Tables(0, 200, Table("kept") + "," + Table("rebuilt", "\n// v2")));
  ASSERT_TRUE(manager_.start.Send(start));
  std::atomic<bool> started{false};
  std::thread awaiting([&] {
    EXPECT_TRUE(manager_.start.Await("big", 60s));
    started = true;
  });
  // Each table has a command under way nearly all the time, through the start and a few after
  // it: one is on the rebuilt table when the start replaces it.
  std::mutex mu;
  int answered = 0;
  std::vector<std::string> failed;
  auto commands = [&](const std::string& table) {
    for (int after = 0; after < 5; after += started ? 1 : 0) {
      const std::string reply = Run(table, R"({"ops":[{"param":"brief"}]})");
      std::lock_guard lock(mu);
      if (reply.find("sent") != std::string::npos) {
        ++answered;
      } else {
        failed.push_back(table + ": " + reply);
      }
    }
  };
  std::thread kept(commands, "kept");
  std::thread rebuilt(commands, "rebuilt");
  kept.join();
  rebuilt.join();
  awaiting.join();
  EXPECT_TRUE(LineWith({"保留设备表1个, 原地更新0个, 重建1个, 移除0个, 新增200个"})) << Log();
  EXPECT_GE(answered, 10);
  EXPECT_TRUE(failed.empty()) << failed.size() << " failed, the first: " << failed.front();
}

// Tables whose scripts hold `mib` MiB from their top level on.
struct ManyTablesPort {
  int port;
};
// Tables whose top levels each hold `mib` MiB: made at once (one builtin step, which runs to
// its end before any ceiling can cut it), or with `grown`, grown as they go, so that the budget
// can cut them on the way.
std::string HeavyTables(const ManyTablesPort& port, int n, int mib, bool grown = false) {
  const std::string elements = std::to_string(mib * 131072);
  const std::string script =
      (grown ? "var held = []; for (var i = 0; i < " + elements + "; ++i) held.push(0.5);"
             : "var held = new Array(" + elements + ").fill(0.5);") +
      "function ParseHandle() { return [{id: 'n1', values: {v: 1}}]; }";
  std::string out = R"({"device":{"settings":{}},"tables":[)";
  for (int i = 0; i < n; ++i) {
    const std::string id = "h" + std::to_string(i);
    out +=
        (i > 0 ? "," : "") + std::string(R"({"id":")") + id +
        R"(","project":"p1","device":{"tags":[{"id":"v"}],"settings":{"server":"tcp://127.0.0.1:)" +
        std::to_string(port.port) + R"(","topic":")" + id + R"(/data","javascript":)" +
        Quote(script) + R"(}},"devices":[{"id":"n1"}]})";
  }
  return out + "]}";
}

// However many instances the tables make, the scripts' memory stays within the budget of all
// scripts: the tables that would cross it are refused with the memory error, and the process
// lives.
TEST_F(ManyTables, TablesPastTheScriptBudgetAreRefusedAndTheProcessLives) {
  if (kSlowBuild) GTEST_SKIP() << "gigabytes of scripts under ThreadSanitizer";
  RunDriver("", {{"SCRIPTMEMORY", "512"}});
  struct Case {
    int tables;
    int mib;
  };
  for (const Case c : {Case{40, 100}, Case{200, 20}}) {
    const size_t refused = Count("全部脚本共用上限=512MiB");
    ASSERT_EQ(Start(HeavyTables({devices_.port()}, c.tables, c.mib, true), 120s), kOk) << Log();
    ASSERT_TRUE(driver_->Running());
    // A few fit; a good part are refused (and a table already running may give its VM back,
    // to make it again at its next call).
    EXPECT_GE(Count("全部脚本共用上限=512MiB") - refused, static_cast<size_t>(c.tables / 3))
        << Log().substr(0, 4000);
    if (!kMemoryQuarantined) {
      // The margin: two tables built at once, each of whose top level briefly takes three
      // times what it keeps, and the process's own memory.
      EXPECT_LT(Status(driver_->pid(), "VmHWM"), (512 + 768) * 1024) << "kB at the peak";
    }
  }
}

// Tables that each hold 10 MiB, in their table VM and their parse VM: all of them start and
// parse, packed into instances by the memory they hold rather than 32 at a time.
TEST_F(ManyTables, SixtyFourTablesOfTenMiBEachAllStartAndParse) {
  if (kSlowBuild) GTEST_SKIP() << "a gigabyte of scripts under ThreadSanitizer";
  RunDriver("", {{"SCRIPTMEMORY", "2048"}});
  Subscriber bus(bus_.uri(), "data/#");
  ASSERT_EQ(Start(HeavyTables({devices_.port()}, 64, 10), 120s), kOk);
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=", 64, 60s)) << Log().substr(0, 4000);
  Device dev(devices_.uri());
  ASSERT_TRUE(EachTableGetsAPoint(dev, bus, "h", 64));
  EXPECT_EQ(Count("脚本内存超限"), 0u) << Log().substr(0, 4000);
}

}  // namespace
