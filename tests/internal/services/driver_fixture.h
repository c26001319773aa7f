#pragma once
// The built driver against real parts: a device broker, the platform bus (mosquitto), the fake
// manager, and a subscriber on the bus. Start requests go through the manager's start stream.

#include <gtest/gtest.h>
#include <httplib.h>
#include <mqtt/async_client.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fixtures/fake_manager.h"
#include "fixtures/mosquitto.h"
#include "fixtures/mqtt_subscriber.h"
#include "fixtures/ports.h"
#include "fixtures/process.h"
#include "fixtures/quote.h"
#include "fixtures/temp_dir.h"

namespace fixtures {

// Files in `dir` that no TLS file may be: a pipe nobody writes and a 100 MB (sparse) file.
struct NoTlsFiles {
  std::string fifo;
  std::string huge;
};
inline NoTlsFiles MakeNoTlsFiles(const TempDir& dir) {
  NoTlsFiles f{dir.File("ca.fifo"), dir.File("huge.pem")};
  EXPECT_EQ(::mkfifo(f.fifo.c_str(), 0600), 0);
  { std::ofstream(f.huge).put('\n'); }
  std::filesystem::resize_file(f.huge, size_t{100} << 20);
  return f;
}

inline std::string DriverBinary() {
  const char* p = std::getenv("MQTT_DRIVER_BIN");
  return p != nullptr ? p : "build/mqtt-driver";
}

// A device: publishes on the device broker.
class Device {
 public:
  explicit Device(const std::string& uri) : client_(uri, "") {
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    client_.connect(opts)->wait();
  }
  ~Device() {
    try {
      client_.disconnect()->wait();
    } catch (...) {
    }
  }
  void Publish(const std::string& topic, const std::string& payload, int qos = 0) {
    client_.publish(topic, payload.data(), payload.size(), qos, false)->wait();
  }

 private:
  mqtt::async_client client_;
};

// A driver process with its own manager link, beside (or instead of) a DriverTest's: `mq` is the
// value of its configuration's mq key.
struct DriverInstance {
  DriverInstance(const std::string& service, const std::string& mq) {
    dir.Write("config",
              "serviceId: " + service + "\ndriver: {id: d1, name: n1}\nproject: p1\nmq: " + mq +
                  "\ndriverGrpc: {host: 127.0.0.1, port: " + std::to_string(manager.port()) +
                  ", waitTime: 1s}\n");
    driver = std::make_unique<Process>(
        DriverBinary(), std::vector<std::string>{"--config", dir.path()},
        std::map<std::string, std::string>{},
        std::vector<std::string>{"PROJECT", "SERVICEID", "GROUPID", "CONFIG"});
  }
  std::string Start(const std::string& config) {
    ::driver::StartRequest start;
    start.set_request("st1");
    start.set_config(config);
    EXPECT_TRUE(manager.start.Send(start));
    auto reply = manager.start.Await(start.request(), std::chrono::seconds(20));
    return reply ? reply->message() : std::string("<no reply>");
  }
  std::string Log() const { return driver->Out() + driver->Err(); }

  FakeManager manager;
  TempDir dir;
  std::unique_ptr<Process> driver;
};

class DriverTest : public ::testing::Test {
 protected:
  DriverTest() = default;
  // A platform bus with `bus_extra` in its configuration.
  explicit DriverTest(std::string bus_extra) : bus_(std::move(bus_extra)) {}

  // Starts the driver with `extra` YAML added to its configuration and `env` set.
  void RunDriver(const std::string& extra = "", std::map<std::string, std::string> env = {}) {
    dir_.Write("config",
               "serviceId: s1\ndriver: {id: d1, name: n1}\nproject: p1\n"
               "mq: {mqtt: {host: 127.0.0.1, port: " +
                   std::to_string(bus_.port()) + "}" + mq_extra_ +
                   "}\n"
                   "driverGrpc: {host: 127.0.0.1, port: " +
                   std::to_string(manager_.port()) + ", waitTime: 1s}\n" + extra);
    std::string program = DriverBinary();
    std::vector<std::string> args{"--config", dir_.path()};
    if (!wrapper_.empty()) {
      args.insert(args.begin(), program);
      args.insert(args.begin(), wrapper_.begin() + 1, wrapper_.end());
      program = wrapper_.front();
    }
    driver_ = std::make_unique<Process>(
        program, args, env,
        std::vector<std::string>{"PROJECT", "SERVICEID", "GROUPID", "CONFIG", "VM", "OVERFLOW",
                                 "SCRIPTTIMEOUT", "SCRIPTHEAP", "SCRIPTMEMORY", "QUEUEMEMORY"});
    ASSERT_TRUE(
        Process::WaitFor([&] { return manager_.OpenStreams() == 7; }, std::chrono::seconds(20)))
        << Log();
  }
  void TearDown() override {
    if (driver_) {
      driver_->Signal(SIGTERM);
      auto r = driver_->Wait(std::chrono::seconds(20));
      EXPECT_EQ(r.exit_status, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
    }
  }

  // Sends a start request and returns the manager's reply envelope.
  std::string Start(const std::string& config,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    ::driver::StartRequest start;
    start.set_request("st" + std::to_string(++requests_));
    start.set_config(config);
    EXPECT_TRUE(manager_.start.Send(start));
    auto reply = manager_.start.Await(start.request(), limit);
    return reply ? reply->message() : std::string("<no reply>");
  }

  // Sends a run request for `device` of `table` and returns the reply envelope; from any
  // thread.
  std::string Run(const std::string& table, const std::string& command,
                  const std::string& device = "n1") {
    const int n = ++runs_;
    ::driver::RunRequest run;
    run.set_request("r" + std::to_string(n));
    run.set_tableid(table);
    run.set_id(device);
    run.set_serialno("sn" + std::to_string(n));
    run.set_command(command);
    EXPECT_TRUE(manager_.run.Send(run));
    auto reply = manager_.run.Await(run.request(), std::chrono::seconds(30));
    return reply ? reply->message() : std::string("<no reply>");
  }

  std::string Log() const { return driver_ ? driver_->Out() + driver_->Err() : std::string(); }
  size_t Count(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Waits until the log holds `text` at least `n` times.
  bool WaitLog(const std::string& text, size_t n = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return Process::WaitFor([&] { return Count(text) >= n; }, limit);
  }

  // A log line that holds every text.
  bool LineWith(std::initializer_list<std::string> texts) const {
    std::string log = Log();
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      std::string_view line(log.data() + start, end - start);
      bool all = true;
      for (const auto& t : texts) all = all && line.find(t) != std::string_view::npos;
      if (all) return true;
      start = end + 1;
    }
    return false;
  }
  bool WaitLine(std::initializer_list<std::string> texts,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return Process::WaitFor([&] { return LineWith(texts); }, limit);
  }

  // The configuration line that turns the metrics listener on, on metrics_port_.
  std::string MetricsOn() const {
    return "metrics: {enable: true, host: 127.0.0.1, port: " + std::to_string(metrics_port_) +
           "}\n";
  }
  // A page of the metrics listener; empty when it did not answer 200.
  std::string Page(const std::string& path = "/metrics") const {
    httplib::Client c("127.0.0.1", metrics_port_);
    c.set_read_timeout(10, 0);
    auto r = c.Get(path);
    return r && r->status == 200 ? r->body : std::string();
  }
  // The value of one sample of `page`: `series` is the name with its labels, as written; -1
  // when absent.
  static double Sample(const std::string& page, const std::string& series) {
    const std::string head = "\n" + series + " ";
    const auto at = page.find(head);
    if (at == std::string::npos) return -1;
    return std::strtod(page.c_str() + at + head.size(), nullptr);
  }
  // Waits until the metrics page shows `series` at `want`.
  bool WaitSample(const std::string& series, double want,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return Process::WaitFor([&] { return Sample(Page(), series) == want; }, limit);
  }

  const int metrics_port_ = FreePort();
  std::string mq_extra_;  // more keys of the mq section: ", key: value" each
  // A program and its first arguments that run the driver (its path and arguments follow).
  std::vector<std::string> wrapper_;
  Mosquitto bus_;
  Mosquitto devices_{"log_type all\n"};
  FakeManager manager_;
  TempDir dir_;
  std::unique_ptr<Process> driver_;
  int requests_ = 0;
  std::atomic<int> runs_{0};
};

}  // namespace fixtures
