// The README's main command on the built programs, stopped as a user stops it (Ctrl-C, a SIGINT
// to its process group): points from both tables reach the bus, the command is answered and
// reported, the debug requests give their results, and everything it started ends.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/process.h"

namespace {

using fixtures::Process;

std::string BuildDir() {
  const char* bin = std::getenv("MQTT_DRIVER_BIN");
  const std::string path = bin != nullptr ? bin : "build/mqtt-driver";
  return path.substr(0, path.rfind('/'));
}

TEST(Demo, PointsCommandLogAndDebugResultsThenCtrlCStopsEverything) {
  // A session of its own, as a terminal gives it: its pid is the process group to signal.
  Process demo(
      "/usr/bin/setsid",
      {"/bin/bash", std::string(MQTT_DRIVER_SOURCE_DIR) + "/scripts/demo.sh", "--devices", "2"},
      {{"DEMO_BUILD_DIR", BuildDir()}});
  ASSERT_TRUE(demo.started());
  const std::string wanted[] = {
      "view | boilers ",
      "view | pumps ",
      "view |   boiler-1     burner=1  pressure=",
      "view |   pump-2       flow=",
      "manager-sim | <- run: {\"code\":200,\"error\":\"\",\"result\":\"sent to boiler-1\"}",
      "\"status\":\"success\",",
      "\"desc\":\"temperature set to 85\"}",
      // The boilers' own script on a sample of their text format.
      std::string("manager-sim | <- debug-parse: {\"code\":200,\"error\":\"\",\"result\":{") +
          "\"logs\":[],\"value\":[{\"id\":\"boiler-1\",\"values\":{\"burner\":\"1\"",
      "manager-sim | <- debug-command: {\"code\":200",
  };
  auto all_seen = [&] {
    const std::string out = demo.Out();
    for (const auto& w : wanted) {
      if (out.find(w) == std::string::npos) return false;
    }
    return true;
  };
  const bool seen = Process::WaitFor(all_seen, std::chrono::seconds(120));
  kill(-demo.pid(), SIGINT);
  auto r = demo.Wait(std::chrono::seconds(60));
  const std::string out = r.out + r.err;
  const std::string tail = out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
  ASSERT_TRUE(seen) << tail;
  EXPECT_EQ(r.exit_status, 0) << tail;
  EXPECT_NE(out.find("demo: driver exited with status 0"), std::string::npos) << tail;
  // Nothing of the group is left: brokers, simulators, the driver.
  EXPECT_TRUE(Process::WaitFor([&] { return kill(-demo.pid(), 0) == -1 && errno == ESRCH; },
                               std::chrono::seconds(20)));
}

// Every tool and load program answers --help, an unknown flag and a flag without its value with
// its usage and status 2, before doing anything (the load programs would otherwise start
// brokers and run for minutes).
TEST(Tools, HelpAndBadFlagsEndWithTheUsage) {
  const std::string dir = BuildDir();
  std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
      {dir + "/manager-sim", {}}, {dir + "/device-sim", {"run"}}, {dir + "/bus-view", {}}};
#ifdef MQTT_DRIVER_BENCH_BUILT
  for (const char* name : {"pipeline", "command-load", "json_benchmark", "logger_benchmark",
                           "convert_benchmark", "point_benchmark", "config_benchmark",
                           "mq_benchmark", "jslib_bench", "spool_benchmark", "command_benchmark"}) {
    programs.push_back({dir + "/bench/" + name, {}});
  }
#endif
  for (const auto& [program, lead] : programs) {
    for (const std::vector<std::string>& tail :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"--no-such-flag", "1"},
          std::vector<std::string>{"-h"}}) {
      std::vector<std::string> args = lead;
      args.insert(args.end(), tail.begin(), tail.end());
      SCOPED_TRACE(program + " " + tail[0]);
      Process p(program, args);
      ASSERT_TRUE(p.started());
      auto r = p.Wait(std::chrono::seconds(20));
      EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
      EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
    }
  }
}

}  // namespace
