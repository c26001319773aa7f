// The start-up behaviour of the built program, seen from outside: messages, exit statuses,
// precedence and signals.

#include "fixtures/process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "fixtures/fake_manager.h"
#include "fixtures/mosquitto.h"
#include "fixtures/ports.h"
#include "fixtures/temp_dir.h"

namespace {

using fixtures::Process;

// The environment variable wins; the fallback is a relative path, so it depends on the directory
// the tests are run from.
std::string Binary() {
  const char* p = std::getenv("MQTT_DRIVER_BIN");
  return p != nullptr ? p : "build/mqtt-driver";
}

// Variables a developer's shell might carry that would change what the program reads.
const std::vector<std::string> kUnset{"PROJECT", "SERVICEID", "GROUPID", "CONFIG", "VM"};

// Gives each test its own temporary configuration directory and, on demand, its own broker, so
// that no test sees the files or bus traffic of another. Tests write a configuration into dir_,
// call Start, then watch the output or wait for the exit status.
class ProcessTest : public ::testing::Test {
 protected:
  // Puts "--config <dir>" ahead of the test's own arguments, so a test that ends its list with an
  // incomplete flag still has it last. The variables in kUnset are handed over separately from
  // env, which lets a test set PROJECT on purpose while the shell's value stays out.
  Process Start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), {"--config", dir_.path()});
    return Process(Binary(), args, env, kUnset);
  }
  // Runs until start-up is over (the manager link is being dialled), then sends `sig` and
  // waits.
  fixtures::ProcessResult RunUntilSignal(Process& p, int sig) {
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    // After a missed message the signal is still sent and the process is still waited for.
    EXPECT_TRUE(p.started());
    EXPECT_TRUE(Process::WaitFor([&] { return p.Out().find("连接driver") != std::string::npos; },
                                 std::chrono::seconds(30)));
    p.Signal(sig);
    return p.Wait();
  }
  // Ends in a newline so that callers can append further top-level YAML keys directly.
  static constexpr const char* kIdentity = "serviceId: s1\ndriver: {id: d1, name: n1}\n";
  // The identity plus a bus on a broker of this test's own.
  std::string Runnable() {
    // Created on the first call and kept, so repeated calls within one test name the same port.
    if (!broker_) broker_ = std::make_unique<fixtures::Mosquitto>();
    return std::string(kIdentity) +
           "mq: {mqtt: {host: 127.0.0.1, port: " + std::to_string(broker_->port()) + "}}\n";
  }

  fixtures::TempDir dir_;
  std::unique_ptr<fixtures::Mosquitto> broker_;
};

TEST_F(ProcessTest, NoConfigFileIsFatalBeforeTheVersionLine) {
  auto r = Start({}).Wait();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find(" 读取配置错误, "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("版本"), std::string::npos);
  // "2006/01/02 15:04:05 " prefix.
  ASSERT_GT(r.err.size(), 20u);
  // In the 20-character prefix, counted from 0, the year fills 0 to 3 and the first slash is at 4;
  // the hour fills 11 and 12 and the first colon is at 13.
  EXPECT_EQ(r.err[4], '/');
  EXPECT_EQ(r.err[13], ':');
}

TEST_F(ProcessTest, FlagErrorsAndHelpExitWithTwo) {
  for (auto args :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"--bad"}, {"--project"}}) {
    // Started without the Start helper, so no configuration directory is named: status 2 and the
    // usage text come from the flags alone, before any file matters.
    auto r = Process(Binary(), args, {}, kUnset).Wait();
    EXPECT_EQ(r.exit_status, 2) << args[0];
    EXPECT_NE(r.err.find("--serviceId string"), std::string::npos) << r.err;
  }
}

TEST_F(ProcessTest, DecodeErrorsAreFatal) {
  // The content is YAML although the name ends in .json. It is read without complaint and fails
  // only when "abc" has to become a port number, hence the decode message and not the read one.
  dir_.Write("config.json", "mq: {mqtt: {port: abc}}\n");
  auto r = Start({}).Wait();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find(" 配置解析错误: "), std::string::npos) << r.err;
  dir_.Write("config.json", kIdentity);
  // The file is valid this time; the failure comes from the environment, where a duration needs a
  // unit. "60s" would carry one, "60" does not.
  auto e = Start({}, {{"MQ.TIMEOUT", "60"}}).Wait();
  EXPECT_EQ(e.exit_status, 1);
  EXPECT_NE(e.err.find("配置解析错误: "), std::string::npos) << e.err;
}

// A configuration file that is not a plain file of sensible size is refused, never read
// without end.
TEST_F(ProcessTest, ConfigurationThatIsNotAPlainFileIsRefused) {
  const std::string file = dir_.File("config.yaml");
  struct Case {
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {[&] { ASSERT_EQ(symlink("/dev/zero", file.c_str()), 0); },
       "读取配置错误, open " + file + ": not a regular file"},
      {[&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
       "读取配置错误, open " + file + ": not a regular file"},
      {[&] {
         // 17 << 20 is 17825792 bytes of comment, above the 16 MiB limit of 16777216. The text is
         // valid YAML, so size is the only reason to refuse it.
         dir_.Write("config.yaml", std::string(kIdentity) + "#" + std::string(17 << 20, 'x'));
       },
       "读取配置错误, read " + file + ": larger than 16 MiB"},
  };
  for (auto& c : cases) {
    // symlink and mkfifo fail when the path already exists, and the large file must not be written
    // through a FIFO left by the case before. For a symlink, remove deletes the link and not its
    // target.
    std::filesystem::remove(file);
    // A failed ASSERT inside one of these lambdas leaves only the lambda, so the program is still
    // started for that case and its checks still run.
    c.make();
    auto r = Start({}).Wait();
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

// A configuration directory this user may not search is said to be so, not "not found". The
// directory belongs to another user and the program runs without the capabilities that let
// root search any directory (as another user it might not reach its own libraries).
TEST_F(ProcessTest, AnUnreadableConfigurationDirectoryIsPermissionDenied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
  dir_.Write("config.yaml", kIdentity);
  ASSERT_EQ(chown(dir_.path().c_str(), 65534, 65534), 0);
  // Mode 0700 lets only the owner search the directory. Root normally gets past that through its
  // capabilities, which are taken away below.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0);
  // setpriv drops both capabilities from the bounding set before it executes the program. The
  // program still runs as root, but cannot regain them on exec, so the directory's mode applies to
  // it.
  auto r =
      Process("/usr/bin/setpriv",
              {"--bounding-set=-dac_override,-dac_read_search", Binary(), "--config", dir_.path()},
              {}, kUnset)
          .Wait();
  EXPECT_EQ(r.exit_status, 1) << r.err;
  // The message names config.json although config.yaml was written: in a directory that may not be
  // searched, looking up any name is denied, so the first one tried already ends the search.
  EXPECT_NE(r.err.find("读取配置错误, stat " + dir_.File("config.json") + ": permission denied"),
            std::string::npos)
      << r.err;
}

// Settings that would make the link spin or refuse everything, or the log rotation rename
// what is not its own, end start-up naming the key; the directory stays as it was.
TEST_F(ProcessTest, HarmfulSettingsAreRefusedNamingTheKey) {
  // A marker inside the directory that the first case names as the log file. It is read back after
  // the loop to show that nothing was renamed or overwritten.
  dir_.Write("logs/keep.txt", "mine");
  const std::string logs = dir_.File("logs");
  // Each pair is one bad setting and the text its error must contain. Where a range has two ends
  // both are tried: for driverGrpc.limit, 0 lies below 1 and 4096 above 2047. A maxBytes of 1000
  // is under the minimum of 1048576.
  const std::pair<std::string, std::string> cases[] = {
      {"log: {output: file, outputFile: " + logs + "}",
       "配置解析错误:  log.outputFile \"" + logs + "\" 是目录, 不是普通文件"},
      {"driverGrpc: {waitTime: 0s}", "配置解析错误:  driverGrpc.waitTime 必须大于0, 当前为 0s"},
      {"driverGrpc: {waitTime: -2s}", "driverGrpc.waitTime 必须大于0, 当前为 -2s"},
      {"driverGrpc: {health: {retry: -1}}", "driverGrpc.health.retry 不能为负数, 当前为 -1"},
      {"driverGrpc: {health: {requestTime: 0s}}",
       "driverGrpc.health.requestTime 必须大于0, 当前为 0s"},
      {"driverGrpc: {limit: 0}", "driverGrpc.limit 必须在1到2047之间(MiB), 当前为 0"},
      {"driverGrpc: {limit: 4096}", "driverGrpc.limit 必须在1到2047之间(MiB), 当前为 4096"},
      {"mq: {spool: {dir: " + dir_.File("spool") + ", maxBytes: 1000}}",
       "mq.spool.maxBytes 至少为1048576(1 MiB), 当前为 1000"},
  };
  for (const auto& [setting, error] : cases) {
    // Overwrites the file of the previous case, so one bad setting at a time is in effect.
    dir_.Write("config.yaml", std::string(kIdentity) + setting + "\n");
    auto r = Start({}).Wait();
    EXPECT_EQ(r.exit_status, 1) << setting;
    EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
  }
  EXPECT_EQ(dir_.Read("logs/keep.txt"), "mine");
  // A spool directory that cannot be one ends start-up before the bus is dialled.
  const std::string file = dir_.File("logs/keep.txt");
  // The path names the regular file written above. The configuration itself decodes, so this fails
  // in a later step and gives status 2, where the refused settings gave 1.
  dir_.Write("config.yaml", std::string(kIdentity) + "mq: {spool: {dir: " + file + "}}\n");
  auto r = Start({}).Wait();
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.err.find("初始化本地暂存错误,spool: " + file + " is not a directory"),
            std::string::npos)
      << r.err;
}

// A stop signal while start-up waits (here for a bus that accepts connections and never
// answers) ends the process at once with status 0.
TEST_F(ProcessTest, AStopSignalDuringStartUpEndsTheProcess) {
  fixtures::HeldPort silent;  // listens, never answers
  dir_.Write("config.yaml", std::string(kIdentity) + "mq: {mqtt: {host: 127.0.0.1, port: " +
                                std::to_string(silent.port()) + "}}\n");
  for (int sig : {SIGTERM, SIGINT}) {
    auto p = Start({});
    // The version line shows that the configuration has been read and start-up has gone on. A
    // signal that came before the program handles it would kill the process by default action, and
    // the status would not be 0.
    ASSERT_TRUE(Process::WaitFor([&] { return p.Err().find("版本:") != std::string::npos; },
                                 std::chrono::seconds(10)));
    const auto start = std::chrono::steady_clock::now();
    p.Signal(sig);
    auto r = p.Wait(std::chrono::seconds(10));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Tighter than the 10 seconds Wait allows, so a process that ends only after some slow
    // time-out fails here even though it did exit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST_F(ProcessTest, IdentityChecksAbandonStartUpWithTwo) {
  dir_.Write("config", "driver: {id: d1, name: n1}\n");
  auto r = Start({}).Wait();
  EXPECT_EQ(r.exit_status, 2);
  // The version is spelled out, so a change of the program's version has to be made here too. The
  // line precedes the identity error because the identity is checked after the configuration is
  // loaded.
  EXPECT_NE(r.err.find("版本:  v4.0.21\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" 服务id不能为空\n"), std::string::npos) << r.err;
  dir_.Write("config", "serviceId: s\ndriver: {id: d1}\n");
  auto d = Start({}).Wait();
  EXPECT_EQ(d.exit_status, 2);
  EXPECT_NE(d.err.find("驱动id或name不能为空"), std::string::npos) << d.err;
}

TEST_F(ProcessTest, RunsUntilATerminationSignalThenExitsZero) {
  // Three sources name a project: p4 in the file, p3 in the environment and p2 on the command
  // line. The flag wins in the loop; without it, further down, the environment beats the file.
  dir_.Write("config.yml", Runnable() + "project: p4\nlog: {level: 5}\n");
  for (int sig : {SIGINT, SIGTERM}) {
    auto p = Start({"--project", "p2"}, {{"PROJECT", "p3"}});
    auto r = RunUntilSignal(p, sig);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("Project:p2 "), std::string::npos) << r.out;
    // The service name is built from project, service id and driver id, so it must follow the
    // winning project: p2, s1 and d1 give p2-s1-d1.
    EXPECT_NE(r.out.find("ServiceName:p2-s1-d1"), std::string::npos);
    EXPECT_EQ(r.out.find("quarne"), std::string::npos) << "passwords are masked";
    EXPECT_NE(r.out.find(sig == SIGINT ? "关闭服务: 信号=interrupt" : "关闭服务: 信号=terminated"),
              std::string::npos)
        << r.out;
  }
  // Same file, but no flag, so p3 from the environment must be the one printed.
  auto p = Start({}, {{"PROJECT", "p3"}});
  auto r = RunUntilSignal(p, SIGTERM);
  EXPECT_NE(r.out.find("Project:p3 "), std::string::npos);
}

// The program takes all the descriptors it may: a soft limit it inherits is raised to the hard
// one, and both are said.
TEST_F(ProcessTest, TheOpenFilesLimitIsRaisedToTheHardLimit) {
  dir_.Write("config.yml", Runnable());
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_GT(mine.rlim_max, 512u);
  rlimit low = mine;
  // Only the soft limit is lowered. An unprivileged process cannot raise its hard limit again, so
  // lowering that would last for the rest of the test run.
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto p = Start({});
  // A child takes over the limits its parent has when it is created. They are therefore low only
  // around Start, and the test process gets its own back at once.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_TRUE(Process::WaitFor([&] { return p.Out().find("连接driver") != std::string::npos; },
                               std::chrono::seconds(30)));
  // Read while the program is still running, as the entry under /proc goes away with the process.
  std::ifstream limits("/proc/" + std::to_string(p.pid()) + "/limits");
  std::string line;
  std::string open_files;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) open_files = line;
  }
  // Skips the label, whose own words would otherwise be read as fields; what follows is the soft
  // limit and then the hard one.
  std::istringstream fields(open_files.substr(std::string("Max open files").size()));
  std::uint64_t soft = 0, hard = 0;
  fields >> soft >> hard;
  EXPECT_EQ(soft, mine.rlim_max) << open_files;
  EXPECT_EQ(hard, mine.rlim_max);
  p.Signal(SIGTERM);
  auto r = p.Wait();
  EXPECT_NE(r.err.find("打开文件数上限: 512 -> " + std::to_string(mine.rlim_max)),
            std::string::npos)
      << r.err;
}

TEST_F(ProcessTest, ServesTheManagerUntilATerminationSignal) {
  fixtures::FakeManager manager;
  dir_.Write("config", Runnable() + "log: {level: 5}\ndriverGrpc: {host: 127.0.0.1, port: " +
                           std::to_string(manager.port()) + ", waitTime: 200ms}\n");
  auto p = Start({});
  // All seven streams must be open before a request is sent, since requests travel to the driver
  // over streams that the driver itself opened.
  ASSERT_TRUE(
      Process::WaitFor([&] { return manager.OpenStreams() == 7; }, std::chrono::seconds(20)))
      << p.Out();
  ::driver::SchemaRequest schema;
  // The request id is what Await uses to pick out the answer, so each request in the test has its
  // own.
  schema.set_request("s1");
  ASSERT_TRUE(manager.schema.Send(schema));
  ::driver::RunRequest write;
  write.set_request("w1");
  write.set_tableid("t1");
  write.set_id("d1");
  ASSERT_TRUE(manager.write_tag.Send(write));
  auto answer = manager.schema.Await("s1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message(), R"({"code":200,"error":"","result":""})");
  auto refused = manager.write_tag.Await("w1");
  ASSERT_TRUE(refused);
  // A tag write is answered with code 400 rather than dropped, so the manager is not left waiting
  // for this request.
  EXPECT_EQ(refused->message(), R"({"code":400,"error":"不支持数据点写入","result":null})");
  EXPECT_GT(manager.health_calls, 0);
  p.Signal(SIGTERM);
  auto r = p.Wait();
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_NE(r.out.find("停止驱动管理连接"), std::string::npos) << r.out;
  // Compares positions in the output: the manager link has to be stopped before the closing line
  // with the signal is logged.
  EXPECT_LT(r.out.find("停止驱动管理连接"), r.out.find("关闭服务: 信号=terminated")) << r.out;
}

TEST_F(ProcessTest, BusFailuresAbandonStartUpWithTwo) {
  dir_.Write("config", std::string(kIdentity) + "mq: {type: nats}\n");
  auto r = Start({}).Wait();
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.err.find(" 初始化消息队列错误,未知mq类型\n"), std::string::npos) << r.err;
  // Here the type is valid but nothing is expected to listen on the port, so the connection is
  // refused instead of left hanging as with the silent listener.
  dir_.Write("config", std::string(kIdentity) + "mq: {mqtt: {host: 127.0.0.1, port: " +
                           std::to_string(fixtures::FreePort()) + "}}\n");
  auto refused = Start({}).Wait();
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_NE(refused.err.find(" 初始化消息队列错误,"), std::string::npos) << refused.err;
}

TEST_F(ProcessTest, ASecondSignalDuringTheStopSequenceChangesNothing) {
  dir_.Write("config", Runnable() + "log: {level: 5}\n");
  auto p = Start({});
  ASSERT_TRUE(Process::WaitFor([&] { return p.Out().find("MQTT 已连接") != std::string::npos; },
                               std::chrono::seconds(10)));
  // Pending signals of one kind may merge, so the two SIGINTs can arrive as one. SIGTERM is the
  // one that would show: the closing line must still say interrupt, from the first signal.
  p.Signal(SIGINT);
  p.Signal(SIGINT);
  p.Signal(SIGTERM);
  auto r = p.Wait();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.out.find("关闭服务: 信号=interrupt"), std::string::npos) << r.out;
}

// Both listeners: the profiler's, and the metrics one (its port set through the environment).
TEST_F(ProcessTest, BusyDiagnosticsPortIsLoggedAndTheProcessRunsOn) {
  fixtures::HeldPort busy;
  fixtures::HeldPort busy_metrics;
  dir_.Write("config", Runnable() + "pprof: {enable: true, host: 127.0.0.1, port: \"" +
                           std::to_string(busy.port()) + "\"}\nmetrics: {enable: true}\n");
  // The file enables metrics but gives no port, so the environment has to override the default one
  // for the listener to hit the held port.
  auto p = Start({}, {{"METRICS.PORT", std::to_string(busy_metrics.port())}});
  // Counts the ERROR entries logged so far. Two are awaited, one for each listener, because
  // stopping earlier could miss the second failure.
  auto errors = [&] {
    const std::string out = p.Out();
    size_t n = 0;
    for (auto at = out.find("\"level\":\"ERROR\""); at != std::string::npos;
         at = out.find("\"level\":\"ERROR\"", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(Process::WaitFor([&] { return errors() >= 2; }, std::chrono::seconds(10)));
  auto r = RunUntilSignal(p, SIGTERM);
  EXPECT_EQ(r.exit_status, 0);
  for (const auto& [what, port] : {std::pair<std::string, int>{"pprof", busy.port()},
                                   std::pair<std::string, int>{"metrics", busy_metrics.port()}}) {
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    // The closing quote right after the address matches the plain start message; the next check
    // matches the failure, where the text goes on with ". listen tcp" after the same address.
    EXPECT_NE(r.out.find(what + "启动: 地址=" + addr + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(what + "启动: 地址=" + addr + ". listen tcp"), std::string::npos) << r.out;
  }
}

}  // namespace
