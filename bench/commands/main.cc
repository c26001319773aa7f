// Command load test: many commands waiting for their answers at once.
//
//   command-load [--commands N] [--devices N]
//
// Starts two mosquitto brokers, the fake manager and the built driver (one table whose script
// sends every command to its device and reports every answer). Sends N run requests whose
// ops ask for a long response wait, so that all N wait at once, and reports the driver
// process's threads and memory before and after; then a device answers all of them and it
// reports how fast the answers became command logs at the manager, and the process again.

#include <mqtt/async_client.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/flags.h"
#include "fixtures/fake_manager.h"
#include "fixtures/mosquitto.h"
#include "fixtures/process.h"
#include "fixtures/temp_dir.h"
#include "proc_stat.h"

namespace {

using Clock = std::chrono::steady_clock;
using fixtures::Mosquitto;
using fixtures::Process;

using bench::ProcStat;
using bench::ReadProc;

void Print(const char* when, const ProcStat& s) {
  std::printf("%-34s threads %3ld  RSS %6.1f MiB  anon %6.1f MiB  cpu %6.2f s\n", when, s.threads,
              s.rss_mib, s.anon_mib, s.cpu_seconds);
  std::fflush(stdout);
}

std::string Binary(const char* name) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  return dir.substr(0, dir.rfind('/')) + "/" + name;
}

constexpr const char* kScript =
    "function ParseHandle() { return []; }\\n"
    "function CommandHandle(topic, id, cmd, client, serial) {\\n"
    "  return {sendTopic: 'cmd/' + id, sendData: serial, result: 'sent'};\\n"
    "}\\n"
    "function ResponseHandle(client, topic, payload) {\\n"
    "  var serial = payload.toString();\\n"
    "  client.reportCommand(serial, topic.split('/')[1], 'ok', 'done');\\n"
    "  return serial;\\n"
    "}\\n";

std::string StartConfig(int device_port, int devices) {
  std::string devs;
  for (int i = 0; i < devices; ++i) {
    if (i > 0) devs += ",";
    devs += R"({"id":"dev)" + std::to_string(i) + R"("})";
  }
  return R"({"device":{"settings":{"server":"tcp://127.0.0.1:)" + std::to_string(device_port) +
         R"("}},"tables":[{"id":"t1","project":"p1","device":{"settings":{"javascript":")" +
         kScript +
         R"("},"commands":[{"name":"c","ops":[{"responseTopic":"resp/+"}]}]},"devices":[)" + devs +
         "]}]}";
}

}  // namespace

int main(int argc, char** argv) {
  const tools::Flags flags(argc, argv, 1,
                           "usage: command-load [--commands N] [--devices N]\n"
                           "N run requests whose commands wait for their answers at once.",
                           {"--commands", "--devices"});
  const int commands = flags.Int("--commands", 10000);
  const int devices = flags.Int("--devices", 100);
  Mosquitto device_broker;
  Mosquitto bus;
  fixtures::FakeManager manager;
  ::driver::Response accepted;
  accepted.set_status(true);
  manager.SetResponse(accepted);
  fixtures::TempDir dir;
  dir.Write("config",
            "serviceId: s1\ndriver: {id: d1, name: n1}\nproject: p1\nlog: {level: 3}\n"
            "mq: {mqtt: {host: 127.0.0.1, port: " +
                std::to_string(bus.port()) + "}}\ndriverGrpc: {host: 127.0.0.1, port: " +
                std::to_string(manager.port()) + ", waitTime: 1s}\n");
  Process driver(Binary("../mqtt-driver"), {"--config", dir.path()}, {},
                 {"VM", "OVERFLOW", "SCRIPTTIMEOUT", "PROJECT", "SERVICEID"});
  if (!Process::WaitFor([&] { return manager.OpenStreams() == 7; }, std::chrono::seconds(20))) {
    std::fprintf(stderr, "driver did not open its streams:\n%s\n", driver.Out().c_str());
    return 1;
  }
  ::driver::StartRequest start;
  start.set_request("st1");
  start.set_config(StartConfig(device_broker.port(), devices));
  manager.start.Send(start);
  if (!manager.start.Await("st1", std::chrono::seconds(60))) return 1;
  // Connected once the first command goes through.
  mqtt::async_client device(device_broker.uri(), "");
  device.connect()->wait();
  auto run = [&](int i, const std::string& ops) {
    ::driver::RunRequest r;
    r.set_request("r" + std::to_string(i));
    r.set_tableid("t1");
    r.set_id("dev" + std::to_string(i % devices));
    r.set_serialno("sn" + std::to_string(i));
    r.set_command(R"({"ops":[)" + ops + "]}");
    manager.run.Send(r);
  };
  for (int tries = 0;; ++tries) {
    run(-1 - tries, R"({"param":"probe"})");
    auto reply = manager.run.Await("r" + std::to_string(-1 - tries), std::chrono::seconds(5));
    if (reply && reply->message().find(R"("code":200)") != std::string::npos) break;
    if (tries > 100) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("command-load: %d commands over %d devices, each waiting 600 s for its answer\n",
              commands, devices);
  Print("driver running, no command waiting", ReadProc(driver.pid()));

  const auto t0 = Clock::now();
  for (int i = 0; i < commands; ++i) {
    run(i, R"({"param":"p","responseTimeout":600,"commandRetryCount":1})");
  }
  int failed = 0;
  for (int i = 0; i < commands; ++i) {
    auto reply = manager.run.Await("r" + std::to_string(i), std::chrono::seconds(60));
    if (!reply || reply->message().find(R"("code":200)") == std::string::npos) ++failed;
  }
  const double send_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%d run requests answered in %.2f s (%.0f/s), %d failed\n", commands, send_s,
              commands / send_s, failed);
  Print("all commands waiting", ReadProc(driver.pid()));
  // The burst of requests grew the framework's request pool; its idle threads end after 30 s.
  std::this_thread::sleep_for(std::chrono::seconds(35));
  Print("all waiting, request pool idle", ReadProc(driver.pid()));

  const auto t1 = Clock::now();
  for (int i = 0; i < commands; ++i) {
    const std::string serial = "sn" + std::to_string(i);
    auto token = device.publish("resp/dev" + std::to_string(i % devices), serial.data(),
                                serial.size(), 0, false);
    if (i % 100 == 99) token->wait();  // the client buffers a limited number
  }
  size_t logs = 0;
  Process::WaitFor(
      [&] {
        logs = 0;
        for (const auto& c : manager.calls()) logs += c.method == "CommandLog";
        return logs >= static_cast<size_t>(commands);
      },
      std::chrono::seconds(300));
  const double answer_s = std::chrono::duration<double>(Clock::now() - t1).count();
  std::printf("%zu answers became command logs in %.2f s (%.0f/s)\n", logs, answer_s,
              static_cast<double>(logs) / answer_s);
  Print("all answered", ReadProc(driver.pid()));
  device.disconnect()->wait();
  return failed == 0 && logs >= static_cast<size_t>(commands) ? 0 : 1;
}
