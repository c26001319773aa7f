// device-sim: simulated plant devices for the demo.
//
//   device-sim run --broker HOST:PORT [--devices N] [--rate MSGS_PER_S] [--seconds S]
//   device-sim config --broker URI [--devices N] [--script FILE]
//
// run: N boilers and N pumps on one MQTT connection. Boilers publish
// "T=<°C>;P=<bar>;S=<0|1>" on demo/boilers/boiler-<i>, pumps JSON
// {"id","values":{"flow","rpm","running"},"time"} on demo/pumps/pump-<i>; together RATE
// messages per second (default one per device per second), values drifting slowly with noise.
// Every command that arrives on demo/commands/<device> is answered on demo/responses/<device>
// with {"serial","device","name","value","state":"success"}. Ends after S seconds (0: on
// SIGINT/SIGTERM) and prints what it sent and answered.
//
// config: prints the start configuration for those devices: table "boilers" with the boilers'
// parse, command and response script (FILE, default tools/device-sim/boilers.js), table "pumps"
// with the default script; scaling on rpm, two decimals on pressure, a range policy on
// temperature.

#include <mosquitto.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "common/flags.h"
#include "common/mqtt.h"
#include "common/text.h"

namespace {

// Publishes a paced stream of made-up sensor readings over MQTT and answers commands on the same
// connection, or prints a JSON configuration that names the same devices and topics. main checks
// the mode and flags, then hands over to Run or Config. While Run's loop publishes on the main
// thread, OnConnect and OnMessage run on the library's network thread, so the answer count they
// share is atomic. The signal handler sets a flag that the publishing loop reads. Topic names are
// built separately in Run and Config and must stay equal.
std::atomic<bool> stop{false};
std::atomic<long> answered{0};

// The value of key "k" in a flat JSON object, as its raw text.
std::string Field(const std::string& json, const std::string& k) {
  // The offset k.size() + 3 skips two quotes and the colon. In {"serial":"a1","value":5} the key
  // is found at 1, so the value starts at 1 + 6 + 3 = 10.
  auto at = json.find("\"" + k + "\":");
  if (at == std::string::npos) return "null";
  at += k.size() + 3;
  size_t end = at;
  if (json[at] == '"') {
    end = json.find('"', at + 1);
    // The quotes stay on, so the result can be pasted into another JSON object as it is; a missing
    // key likewise gives a bare null.
    return end == std::string::npos ? "null" : json.substr(at, end - at + 1);
  }
  while (end < json.size() && json[end] != ',' && json[end] != '}') ++end;
  return json.substr(at, end - at);
}

void OnMessage(mosquitto* m, void*, const mosquitto_message* msg) {
  const std::string topic = msg->topic;
  // "demo/commands/boiler-2" gives "boiler-2".
  const std::string device = topic.substr(topic.rfind('/') + 1);
  const std::string body(static_cast<const char*>(msg->payload),
                         static_cast<size_t>(msg->payloadlen));
  // Field returns raw JSON and goes in unquoted, which keeps a number a number and a text a text;
  // the device name comes from the topic and needs Quote.
  const std::string answer = R"({"serial":)" + Field(body, "serial") + R"(,"device":)" +
                             tools::Quote(device) + R"(,"name":)" + Field(body, "name") +
                             R"(,"value":)" + Field(body, "value") + R"(,"state":"success"})";
  const std::string reply = "demo/responses/" + device;
  mosquitto_publish(m, nullptr, reply.c_str(), static_cast<int>(answer.size()), answer.data(), 0,
                    false);
  ++answered;
}

// Subscribing here rather than once in Run matters after a reconnect: the session is a clean one,
// so the broker has forgotten the subscription.
void OnConnect(mosquitto* m, void*, int rc) {
  if (rc == 0) mosquitto_subscribe(m, nullptr, "demo/commands/+", 0);
}

// Needs devices >= 1 and rate > 0, since it divides by both; main sees to that.
int Run(const std::string& broker, int devices, double rate, double seconds) {
  mosquitto_lib_init();
  mosquitto* m = tools::Connect(broker, nullptr, &OnConnect, &OnMessage, "device-sim");
  std::printf("device-sim: %d boilers and %d pumps on %s, %.0f messages/s\n", devices, devices,
              broker.c_str(), rate);
  std::fflush(stdout);
  // The fixed seed repeats the same noise sequence in each run, though the curves still follow the
  // real elapsed time.
  std::mt19937 rng(42);
  std::normal_distribution<double> noise(0.0, 1.0);
  using Clock = std::chrono::steady_clock;
  const auto begin = Clock::now();
  const auto interval = std::chrono::duration<double>(1.0 / rate);
  long sent = 0;
  for (long n = 0; !stop; ++n) {
    // Due times count from the start, not from the previous message, so delays do not add up:
    // after a late turn the next sleeps return at once until the schedule is met.
    const auto due = begin + std::chrono::duration_cast<Clock::duration>(interval * n);
    // A message due exactly at the limit still goes out: at 2 messages/s for 10 s, n = 20 is sent
    // and n = 21 ends the loop, 21 messages in all.
    if (seconds > 0 && due - begin > std::chrono::duration<double>(seconds)) break;
    std::this_thread::sleep_until(due);
    const double t = std::chrono::duration<double>(Clock::now() - begin).count();
    // Even n is a boiler, odd n a pump, and each pair shares a number. With 3 devices, n = 0..5
    // gives boiler-1, pump-1, boiler-2, pump-2, boiler-3, pump-3, and n = 6 is boiler-1 again.
    const int i = static_cast<int>((n / 2) % devices) + 1;
    // Shifts each device along the sine curves so that they do not move in step.
    const double phase = i * 0.7;
    std::string topic, payload;
    if (n % 2 == 0) {
      // Swings between 66 and 78 before noise, over about 188 s (2π · 30), well inside the 0 to
      // 120 range that Config sets.
      const double temp = 72 + 6 * std::sin(t / 30 + phase) + 0.3 * noise(rng);
      const double pressure = 1.6 + 0.2 * std::sin(t / 45 + phase) + 0.01 * noise(rng);
      const int burner = std::sin(t / 20 + phase) > -0.2 ? 1 : 0;
      char buf[96];
      std::snprintf(buf, sizeof buf, "T=%.2f;P=%.4f;S=%d", temp, pressure, burner);
      topic = "demo/boilers/boiler-" + std::to_string(i);
      payload = buf;
    } else {
      // True for two thirds of each cycle of about 377 s; while stopped, speed and flow are
      // exactly 0, without noise.
      const bool running = std::sin(t / 60 + phase) > -0.5;
      const double rpm = running ? 1450 + 30 * noise(rng) : 0;
      const double flow = running ? 12.5 + 1.5 * std::sin(t / 25 + phase) : 0;
      // Wall-clock time, because the payload carries a Unix timestamp; the steady clock above
      // serves pacing and has no such epoch.
      const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      char buf[192];
      std::snprintf(buf, sizeof buf,
                    R"({"id":"pump-%d","values":{"flow":%.2f,"rpm":%.0f,"running":%s},"time":%ld})",
                    i, flow, rpm, running ? "true" : "false", ms);
      topic = "demo/pumps/pump-" + std::to_string(i);
      payload = buf;
    }
    // Counts what the library accepted; at QoS 0 no broker confirms delivery.
    if (mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 0, false) == MOSQ_ERR_SUCCESS) {
      ++sent;
    }
  }
  std::printf("device-sim: sent %ld messages, answered %ld commands\n", sent, answered.load());
  mosquitto_disconnect(m);
  // The network thread must be gone before the destroy, as its callbacks use m.
  mosquitto_loop_stop(m, true);
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  return 0;
}

int Config(const std::string& broker, int devices, const std::string& script) {
  // Takes the singular kind and adds the "s" for the topic level: "boiler" gives id boiler-1 on
  // demo/boilers/boiler-1, as Run publishes it.
  auto list = [&](const char* kind) {
    std::string out;
    for (int i = 1; i <= devices; ++i) {
      if (i > 1) out += ",\n      ";
      const std::string id = std::string(kind) + "-" + std::to_string(i);
      out += R"({"id":")";
      out += id;
      out += R"(","device":{"settings":{"topic":"demo/)";
      out += kind;
      out += "s/";
      out += id;
      out += R"("}}})";
    }
    return out;
  };
  // The raw text is a printf format: a literal percent sign added to it must be doubled, and the
  // %s order must match the arguments below.
  std::printf(R"({
  "id": "demo-instance",
  "groupId": "demo-group",
  "device": {"settings": {"server": %s, "qos": 0, "usenodetopic": true}},
  "tables": [
    {"id": "boilers", "project": "demo",
     "device": {
       "tags": [
         {"id": "temperature", "name": "温度", "dataType": "number", "fixed": 1,
          "range": {"method": "valid", "minValue": 0, "maxValue": 120, "active": "boundary"}},
         {"id": "pressure", "name": "压力", "dataType": "number", "fixed": 2},
         {"id": "burner", "name": "燃烧器", "dataType": "Boolean"}],
       "settings": {"javascript": %s},
       "commands": [{"name": "setTemperature",
                     "ops": [{"param": "temperature", "responseTopic": "demo/responses/+"}]}]},
     "devices": [
      %s]},
    {"id": "pumps", "project": "demo",
     "device": {
       "tags": [
         {"id": "flow", "name": "流量", "dataType": "number", "fixed": 2},
         {"id": "rpm", "name": "转速百分比", "dataType": "number", "fixed": 1,
          "tagValue": {"minRaw": 0, "maxRaw": 3000, "minValue": 0, "maxValue": 100}},
         {"id": "running", "name": "运行", "dataType": "Boolean"}]},
     "devices": [
      %s]}
  ]
}
)",
              tools::Quote(broker).c_str(), tools::Quote(script).c_str(), list("boiler").c_str(),
              list("pump").c_str());
  return 0;
}

void OnSignal(int) {
  stop = true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage =
      "usage: device-sim run --broker HOST:PORT [--devices N] [--rate R] [--seconds S]\n"
      "       device-sim config --broker URI [--devices N] [--script FILE]";
  // Without arguments the mode is empty, and the check after the flags ends in the usage text;
  // "--help" in the mode's place ends there too.
  const std::string mode = argc < 2 ? std::string() : argv[1];
  const tools::Flags flags(argc, argv, 2, usage,
                           {"--broker", "--devices", "--rate", "--seconds", "--script"});
  if (mode != "run" && mode != "config") flags.Usage();
  const std::string broker = flags.Text("--broker", "127.0.0.1:1883");
  std::string script_file = flags.Text("--script", "");
  const int devices = std::max(1, flags.Int("--devices", 3));
  double rate = flags.Number("--rate", 0);
  const double seconds = flags.Number("--seconds", 0);
  if (mode == "config") {
    if (script_file.empty()) {
      std::string self(4096, '\0');
      // readlink writes no terminator, so the returned length sets the string's size. The script
      // is then found relative to the program, not the working directory: /w/build/device-sim
      // reads /w/build/../tools/device-sim/boilers.js.
      ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
      self.resize(n > 0 ? static_cast<size_t>(n) : 0);
      script_file = self.substr(0, self.rfind('/')) + "/../tools/device-sim/boilers.js";
    }
    return Config(broker, devices, tools::Slurp(script_file, "device-sim"));
  }
  // Each device sends one message per round, so 3 boilers and 3 pumps need 6 per second.
  if (rate <= 0) rate = 2.0 * devices;  // one message per device per second
  // Installed before Run connects, so a signal during the connection attempt makes the loop end
  // before its first message.
  signal(SIGINT, &OnSignal);
  signal(SIGTERM, &OnSignal);
  return Run(broker, devices, rate, seconds);
}
