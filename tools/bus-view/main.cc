// bus-view: a live view of what the driver does, for the demo.
//
//   bus-view --bus HOST:PORT [--devices HOST:PORT] [--devices-topic FILTER] [--show N]
//
// Once a second prints, per table: device messages/s (on the device broker, the table being the
// second level of FILTER's topics, default demo/+/+), points/s on the bus
// (data/<project>/<table>/<device>) and the error lines the driver wrote for the UI
// (logs/<project>/error/<table>/<device>); then the latest values of the first N devices of each
// table (default 2). Ctrl-C ends it.

#include <mosquitto.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/flags.h"
#include "common/mqtt.h"

namespace {

std::atomic<bool> stop{false};

struct Table {
  long messages = 0;  // since the last view
  long points = 0;
  long errors = 0;
  long errors_total = 0;
  bool on_bus = false;  // a table of the driver, not just a topic level of the device broker
  std::map<std::string, std::string> latest;  // device → "k=v k=v"
};

std::mutex mu;
std::map<std::string, Table> tables;  // guarded by mu

// The "fields" object of a point as "k=v k=v" (values as written, texts unquoted).
std::string Fields(const std::string& point) {
  const auto at = point.find("\"fields\":{");
  if (at == std::string::npos) return "";
  const auto end = point.find('}', at);
  std::string body = point.substr(at + 10, end == std::string::npos ? 0 : end - at - 10);
  std::string out;
  bool in_text = false;
  for (char c : body) {
    if (c == '"') {
      in_text = !in_text;
      continue;
    }
    if (!in_text && c == ':') {
      out += '=';
    } else if (!in_text && c == ',') {
      out += "  ";
    } else {
      out += c;
    }
  }
  return out;
}

void OnBus(mosquitto*, void*, const mosquitto_message* msg) {
  const auto parts = tools::TopicLevels(msg->topic);
  const std::string payload(static_cast<const char*>(msg->payload),
                            static_cast<size_t>(msg->payloadlen));
  std::lock_guard lock(mu);
  if (parts.size() == 4 && parts[0] == "data") {
    Table& t = tables[parts[2]];
    t.on_bus = true;
    ++t.points;
    t.latest[parts[3]] = Fields(payload);
  } else if (parts.size() == 5 && parts[0] == "logs" && parts[2] == "error") {
    Table& t = tables[parts[3]];
    t.on_bus = true;
    ++t.errors;
    ++t.errors_total;
  }
}

void OnDevices(mosquitto*, void*, const mosquitto_message* msg) {
  const auto parts = tools::TopicLevels(msg->topic);
  if (parts.size() < 2) return;
  std::lock_guard lock(mu);
  ++tables[parts[1]].messages;
}

struct Connection {
  std::vector<std::string> filters;
  static void OnConnect(mosquitto* m, void* self, int rc) {
    if (rc != 0) return;
    for (const auto& f : static_cast<Connection*>(self)->filters) {
      mosquitto_subscribe(m, nullptr, f.c_str(), 0);
    }
  }
};

void View(size_t show, double seconds) {
  std::lock_guard lock(mu);
  std::time_t now = std::time(nullptr);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", std::localtime(&now));
  std::printf("── %s %s\n", clock, std::string(60, '-').c_str());
  std::printf("%-12s %10s %10s %8s\n", "table", "msgs/s", "points/s", "errors");
  for (auto& [name, t] : tables) {
    if (!t.on_bus) {
      t.messages = 0;
      continue;
    }
    std::printf("%-12s %10.1f %10.1f %8ld\n", name.c_str(),
                static_cast<double>(t.messages) / seconds, static_cast<double>(t.points) / seconds,
                t.errors_total);
    t.messages = t.points = t.errors = 0;
  }
  for (const auto& [name, t] : tables) {
    size_t n = 0;
    for (const auto& [device, fields] : t.latest) {
      if (n++ >= show) break;
      std::printf("  %-12s %s\n", device.c_str(), fields.c_str());
    }
  }
  std::fflush(stdout);
}

void OnSignal(int) {
  stop = true;
}

}  // namespace

int main(int argc, char** argv) {
  const tools::Flags flags(argc, argv, 1,
                           "usage: bus-view --bus HOST:PORT [--devices HOST:PORT] "
                           "[--devices-topic F] [--show N]",
                           {"--bus", "--devices", "--devices-topic", "--show"});
  const std::string bus = flags.Text("--bus", "127.0.0.1:1883");
  const std::string devices = flags.Text("--devices", "");
  const std::string devices_topic = flags.Text("--devices-topic", "demo/+/+");
  const int shown = flags.Int("--show", 2);
  if (shown < 0) flags.Usage();
  const auto show = static_cast<size_t>(shown);
  signal(SIGINT, &OnSignal);
  signal(SIGTERM, &OnSignal);
  mosquitto_lib_init();
  Connection bus_conn{{"data/#", "logs/+/error/#"}};
  Connection device_conn{{devices_topic}};
  mosquitto* b = tools::Connect(bus, &bus_conn, &Connection::OnConnect, &OnBus, "bus-view");
  mosquitto* d = tools::Connect(devices.empty() ? bus : devices, &device_conn,
                                &Connection::OnConnect, &OnDevices, "bus-view");
  auto last = std::chrono::steady_clock::now();
  while (!stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - last).count();
    if (seconds < 1.0) continue;
    last = now;
    View(show, seconds);
  }
  for (mosquitto* m : {b, d}) {
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, true);
    mosquitto_destroy(m);
  }
  mosquitto_lib_cleanup();
  return 0;
}
