// Pipeline load test: device messages in on a device broker, points out on the platform bus.
//
//   pipeline [--seconds N] [--devices N] [--tables N] [--rates 1000,5000,10000,20000,0]
//            [--overflow N] [--profile FILE [--profile-rate R]] [--spool 1]
//   pipeline --soak MINUTES [--devices N] [--tables N] [--start-every SECONDS]
//
// Starts two mosquitto brokers and the fake manager, then for each rate (0: unpaced) runs the
// built driver (N tables of N devices each, default 1 × 100, the default script) and, as the
// references, bare forwarders on libmosquitto (the driver's library for TCP) and on Paho; publishes
// device messages at that rate for N seconds and measures what reaches the bus: delivered msg/s,
// loss, latency from publish to arrival (p50/p99), the process's CPU (user+system over the run) and
// resident memory. Also the time from the start request to the first point of every table, and from
// a device-broker restart to data flowing again. --overflow sets the driver's overflow allowance
// (OVERFLOW), to see it drop under overload; its own count of dropped messages is printed when it
// reports one. With --profile, the driver's CPU profile over the run at rate R (default 5000) is
// fetched from its diagnostics listener into FILE (read it with google-pprof).
//
// --spool 1: the packaged configuration's bus: store-and-forward on (acknowledged publishes, a
// spool in a temporary folder, mq.timeout 60s); the driver's "bus unavailable" lines are counted.
//
// --slow MS [--slow-wait 1]: a neighbour. Table t1's script holds every call MS ms (a busy loop,
// or with --slow-wait a wait inside the engine, Atomics.wait); the other tables use the default
// script. Each table gets the same rate (--rates is per table then), and the figures are the
// quiet tables' only: their loss, p50 and p99. Whether t1 was moved apart is printed. No
// forwarders are run.
//
// --restart 1 [--restart-rate R]: the hitless start. Every table runs a script that counts its
// messages in _state; while a device publishes R msg/s (default 2000) spread over all tables, a
// start request repeats every table but t1 and changes t1's script. Printed: the time to the
// answer and the rebuilt table's build time (the driver's own figure), the kept tables' messages
// lost, the new connections at the device broker (t1's replacement only, when nothing else
// reconnects), and the kept tables' points whose count started over (_state lost). No rates are
// run then.
//
// --protocol 5 [--props 1]: the tables and the devices speak MQTT 5; with --props every message
// carries properties (two user properties, a content type, correlation data), which the driver
// reads and hands to the script. Compare the CPU rows with a run without --protocol.
//
// --persist 1 [--persist-kill 1]: a table with a kept session at 200 QoS 1 messages a second
// while the driver is stopped (SIGTERM, or SIGKILL) and started again 5 s later: messages sent
// and lost.
//
// --share 1 [--rates R] [--seconds N]: two drivers on one table whose topic is a shared
// subscription, each with its own bus; a device publishes R QoS 1 msg/s (the first of --rates) for
// N seconds. Printed: the points of each driver, the messages parsed twice and those lost.
//
// --soak: measures the saturation rate (10 s unpaced), then for MINUTES publishes at 80 % of it,
// sends a command every second and a new start request every minute (--start-every), and samples
// the driver's RSS, threads and open descriptors every 10 s; at the end, whether each stayed within
// ±5 % of its mean after the warm-up (the first tenth of the run, at least a minute).

#include <httplib.h>
#include <mqtt/async_client.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/flags.h"
#include "fixtures/fake_manager.h"
#include "fixtures/mosquitto.h"
#include "fixtures/mqtt_subscriber.h"
#include "fixtures/process.h"
#include "fixtures/quote.h"
#include "fixtures/temp_dir.h"
#include "proc_stat.h"

namespace {

using Clock = std::chrono::steady_clock;
using fixtures::Mosquitto;
using fixtures::Process;

std::int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

using bench::ProcStat;
using bench::ReadProc;

// Counts points on the bus and the latency of each, read from the "ts" value (microseconds
// at publish).
class Sink {
 public:
  Sink(const std::string& uri, const std::string& filter) : client_(uri, "") {
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      const std::int64_t now = NowMicros();
      const std::string& p = m->get_payload_str();
      auto at = p.find("\"ts\":");
      if (at == std::string::npos) return;
      const std::int64_t ts = static_cast<std::int64_t>(std::strtod(p.c_str() + at + 5, nullptr));
      std::lock_guard lock(mu_);
      // data/<project>/<table>/<device>
      const std::string& topic = m->get_topic();
      const auto a = topic.find('/', 5);
      const auto b = a == std::string::npos ? a : topic.find('/', a + 1);
      const std::string table =
          b == std::string::npos ? std::string() : topic.substr(a + 1, b - a - 1);
      if (!table.empty()) tables_.emplace(table, now);
      if (!skip_.empty() && table == skip_) return;
      if (p.find("\"n\":1,") != std::string::npos || p.find("\"n\":1}") != std::string::npos) {
        ++restarted_;
      }
      latencies_.push_back(now - ts);
      if (first_ == 0) first_ = now;
      last_ = now;
    });
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    client_.connect(opts)->wait();
    client_.subscribe(filter, 0)->wait();
  }
  ~Sink() {
    try {
      client_.disconnect()->wait();
    } catch (...) {
    }
  }
  // Points of this table are not counted (the neighbour's).
  void Skip(std::string table) {
    std::lock_guard lock(mu_);
    skip_ = std::move(table);
  }
  void Reset() {
    std::lock_guard lock(mu_);
    restarted_ = 0;
    latencies_.clear();
    first_ = 0;
    last_ = 0;
  }
  // Tables seen, and when the last of them sent its first point.
  std::pair<size_t, std::int64_t> Tables() {
    std::lock_guard lock(mu_);
    std::int64_t last = 0;
    for (const auto& [table, at] : tables_) last = std::max(last, at);
    return {tables_.size(), last};
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return latencies_.size();
  }
  // Points counted whose "n" was 1: a script's count that started over.
  size_t restarted() {
    std::lock_guard lock(mu_);
    return restarted_;
  }
  std::int64_t first() {
    std::lock_guard lock(mu_);
    return first_;
  }
  // When the newest point arrived (microseconds), 0 before any.
  std::int64_t last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  std::vector<std::int64_t> latencies() {
    std::lock_guard lock(mu_);
    return latencies_;
  }

 private:
  mqtt::async_client client_;
  std::mutex mu_;
  std::vector<std::int64_t> latencies_;
  std::int64_t first_ = 0;
  std::int64_t last_ = 0;
  std::map<std::string, std::int64_t> tables_;  // first point of each table
  std::string skip_;                            // guarded by mu_
  size_t restarted_ = 0;                        // guarded by mu_
};

// The device side's protocol (--protocol 5) and whether every message carries MQTT 5
// properties (--props 1): two user properties, a content type and correlation data.
int g_protocol = 4;
bool g_props = false;

class Publisher {
 public:
  explicit Publisher(const std::string& uri)
      : client_(
            uri, "",
            mqtt::create_options(g_protocol == 5 ? MQTTVERSION_5 : MQTTVERSION_3_1_1, 1 << 20)) {
    mqtt::connect_options opts;
    if (g_protocol == 5) {
      opts.set_mqtt_version(MQTTVERSION_5);
      opts.set_clean_start(true);
    } else {
      opts.set_clean_session(true);
    }
    client_.connect(opts)->wait();
    if (g_props) {
      props_.add({mqtt::property::USER_PROPERTY, "site", "plant-1"});
      props_.add({mqtt::property::USER_PROPERTY, "line", "7"});
      props_.add({mqtt::property::CONTENT_TYPE, "application/json"});
      props_.add({mqtt::property::CORRELATION_DATA, mqtt::binary("0123456789abcdef")});
    }
  }
  ~Publisher() {
    try {
      client_.disconnect()->wait();
    } catch (...) {
    }
  }
  // Publishes at `rate` per second (0: as fast as possible) for `seconds`, spread over the
  // devices of every table; returns the count.
  size_t Run(int rate, double seconds, int devices, int tables) {
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    size_t sent = 0;
    while (Clock::now() < end) {
      if (rate > 0) {
        auto due = start + std::chrono::duration<double>(static_cast<double>(sent) / rate);
        if (due > Clock::now()) std::this_thread::sleep_until(due);
      }
      const int table = static_cast<int>(sent % static_cast<size_t>(tables));
      const int dev =
          static_cast<int>(sent / static_cast<size_t>(tables) % static_cast<size_t>(devices));
      const std::string payload = "{\"id\":\"dev-" + std::to_string(dev) +
                                  "\",\"values\":{\"d1\":" + std::to_string(sent % 1000) +
                                  ",\"ts\":" + std::to_string(NowMicros()) + "}}";
      try {
        if (g_props) {
          auto msg =
              mqtt::make_message(Topic(table, dev), payload.data(), payload.size(), 0, false);
          msg->set_properties(props_);
          client_.publish(msg);
        } else {
          client_.publish(Topic(table, dev), payload.data(), payload.size(), 0, false);
        }
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // buffer full: back off
        continue;
      }
      ++sent;
    }
    return sent;
  }
  void One(int table, int dev) {
    const std::string payload = "{\"id\":\"dev-" + std::to_string(dev) +
                                "\",\"values\":{\"d1\":1,\"ts\":" + std::to_string(NowMicros()) +
                                "}}";
    client_.publish(Topic(table, dev), payload.data(), payload.size(), 0, false)->wait();
  }
  // Table k's devices publish on t<k>/dev/<i>; with one table, on dev/<i>.
  static std::string Topic(int table, int dev) {
    return (table == 0 ? std::string() : "t" + std::to_string(table) + "/") + "dev/" +
           std::to_string(dev);
  }

 private:
  mqtt::async_client client_;
  mqtt::properties props_;
};

// The neighbour's script: the default one's work after holding the call `ms` ms.
std::string SlowScript(int ms, bool wait) {
  const std::string hold =
      wait ? "Atomics.wait(cell, 0, 0, " + std::to_string(ms) + ");"
           : "var t0 = Date.now(); while (Date.now() - t0 < " + std::to_string(ms) + ") {}";
  return "var cell = new Int32Array(new SharedArrayBuffer(4));\n"
         "function ParseHandle(topic, payload) {\n  " +
         hold +
         "\n  var m = JSON.parse(payload.toString());\n"
         "  return [{id: m.id, values: m.values}];\n}\n";
}

// The default script's work, with the table's message count in _state as the value "n".
std::string CountingScript(const std::string& more = "") {
  return "function ParseHandle(topic, payload) {\n"
         "  var m = JSON.parse(payload.toString());\n"
         "  _state.n = (_state.n || 0) + 1;\n"
         "  m.values.n = _state.n;\n"
         "  return [{id: m.id, values: m.values}];\n}\n" +
         more;
}

// `slow`: t1's script; `all`: every other table's (both: the default script when empty).
std::string StartConfig(int device_port, int devices, int tables, const std::string& slow = "",
                        const std::string& all = "") {
  std::string devs;
  for (int i = 0; i < devices; ++i) {
    if (i > 0) devs += ",";
    devs += "{\"id\":\"dev-" + std::to_string(i) + "\"}";
  }
  std::string list;
  for (int t = 0; t < tables; ++t) {
    if (t > 0) list += ",";
    const std::string topic = Publisher::Topic(t, 0);
    const std::string& text = t == 0 && !slow.empty() ? slow : all;
    const std::string script =
        text.empty() ? std::string() : R"(,"javascript":)" + fixtures::Quote(text);
    list += R"({"id":"t)" + std::to_string(t + 1) + R"(","project":"p1","devices":[)" + devs +
            R"(],"device":{"tags":[{"id":"d1"},{"id":"ts"},{"id":"n"}],"settings":{"topic":")" +
            topic.substr(0, topic.size() - 1) + "+\"" + script + "}}}";
  }
  return R"({"device":{"settings":{"server":"tcp://127.0.0.1:)" + std::to_string(device_port) +
         R"(","protocolversion":)" + std::to_string(g_protocol) + R"(}},"tables":[)" + list + "]}";
}

std::string Binary(const char* name) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/" + name;
}

struct Result {
  double sent_rate = 0, delivered_rate = 0, loss = 0, p50_ms = 0, p99_ms = 0, cpu_s = 0, rss = 0,
         hwm = 0, anon = 0;
  long threads = 0;
};

// `skipped`: the first table's points are not counted (the neighbour's).
Result Measure(pid_t pid, Publisher& pub, Sink& sink, int rate, double seconds, int devices,
               int tables, bool skipped = false) {
  sink.Reset();
  ProcStat before = ReadProc(pid);
  const std::int64_t t0_us = NowMicros();
  const auto t0 = Clock::now();
  const size_t all = pub.Run(rate, seconds, devices, tables);
  // Messages go to the tables in turn, the first table first.
  const size_t sent =
      skipped ? all - (all + static_cast<size_t>(tables) - 1) / static_cast<size_t>(tables) : all;
  const double send_time = std::chrono::duration<double>(Clock::now() - t0).count();
  // Wait for the tail: until nothing new arrives for a second.
  size_t last = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t now = sink.count();
    if (now >= sent || (now == last && i >= 5)) break;
    last = now;
  }
  const double total_time = std::chrono::duration<double>(Clock::now() - t0).count();
  ProcStat after = ReadProc(pid);
  auto lat = sink.latencies();
  std::sort(lat.begin(), lat.end());
  Result r;
  r.sent_rate = static_cast<double>(sent) / send_time;
  // Over the time the driver took to deliver them: unpaced, a backlog drains after sending ends.
  const double deliver_time = std::max(send_time, static_cast<double>(sink.last() - t0_us) / 1e6);
  r.delivered_rate = static_cast<double>(lat.size()) / deliver_time;
  r.loss = sent == 0 ? 0 : 1.0 - static_cast<double>(lat.size()) / static_cast<double>(sent);
  if (!lat.empty()) {
    r.p50_ms = static_cast<double>(lat[lat.size() / 2]) / 1000.0;
    r.p99_ms = static_cast<double>(lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]) / 1000.0;
  }
  r.cpu_s = after.cpu_seconds - before.cpu_seconds;
  r.rss = after.rss_mib;
  r.hwm = after.hwm_mib;
  r.anon = after.anon_mib;
  r.threads = after.threads;
  (void)total_time;
  return r;
}

void Print(const char* who, int rate, const Result& r, double seconds) {
  std::printf(
      "%-10s rate %6s  sent %8.0f/s  delivered %8.0f/s  loss %5.2f%%  p50 %7.2f ms  "
      "p99 %8.2f ms  cpu %5.1f%% of a core (%.2f s)  rss %5.1f MiB (peak %5.1f, anon %5.1f)  "
      "threads %ld\n",
      who, rate == 0 ? "max" : std::to_string(rate).c_str(), r.sent_rate, r.delivered_rate,
      r.loss * 100, r.p50_ms, r.p99_ms, r.cpu_s / seconds * 100, r.cpu_s, r.rss, r.hwm, r.anon,
      r.threads);
  std::fflush(stdout);
}

// The count in the driver's last overflow warning, if any.
std::string Dropped(const std::string& log) {
  static const std::string kMark = "已丢弃最早的报文共";
  const auto at = log.rfind(kMark);
  if (at == std::string::npos) return std::string();
  const auto from = at + kMark.size();
  return log.substr(from, log.find_first_not_of("0123456789", from) - from);
}

// The CPU profile over `seconds`, from the diagnostics listener.
void FetchProfile(int port, double seconds, const std::string& file) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(static_cast<time_t>(seconds) + 30, 0);
  auto res = client.Get("/debug/pprof/profile?seconds=" +
                        std::to_string(std::max(1, static_cast<int>(seconds))));
  if (!res || res->status != 200) {
    std::fprintf(stderr, "profile: no answer from the diagnostics listener\n");
    return;
  }
  std::ofstream(file, std::ios::binary) << res->body;
  std::printf("profile: %zu bytes in %s\n", res->body.size(), file.c_str());
}

long OpenFds(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// What the driver delivers while the load runs flat out (the sender shares the machine), from
// the second second to the end of a 10 s run: the backlog drained afterwards does not count.
double Saturation(Publisher& pub, Sink& sink, int devices, int tables) {
  sink.Reset();
  std::atomic<size_t> at_start{0};
  std::thread sampler([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    at_start = sink.count();
  });
  const auto t0 = Clock::now();
  pub.Run(0, 10, devices, tables);
  const size_t delivered = sink.count();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  sampler.join();
  // Let the backlog drain before the paced load starts.
  for (size_t last = 0, now = sink.count(); now != last; now = sink.count()) {
    last = now;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return static_cast<double>(delivered - at_start) / (elapsed - 2);
}

int Soak(Process& driver, fixtures::FakeManager& manager, Publisher& pub, Sink& sink,
         const std::string& config, double minutes, int devices, int tables, double start_every) {
  const double saturation = Saturation(pub, sink, devices, tables);
  const int rate = std::max(100, static_cast<int>(saturation * 0.8));
  std::printf(
      "soak: saturation %.0f msg/s delivered; %d msg/s for %.0f min, a command every "
      "second, a new start every minute\n",
      saturation, rate, minutes);
  std::printf("%8s %10s %10s %8s %8s %12s %10s\n", "minute", "rss MiB", "anon MiB", "threads",
              "fds", "delivered/s", "answers");
  std::fflush(stdout);
  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  std::thread load([&] {
    while (!stop) sent += pub.Run(rate, 1.0, devices, tables);
  });
  struct Sample {
    double minute, rss, anon;
    long threads, fds;
  };
  std::vector<Sample> samples;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(minutes * 60);
  auto next_sample = start + std::chrono::seconds(10);
  const auto start_interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(start_every));
  auto next_start = start + start_interval;
  int commands = 0, starts = 1, answered = 0;
  size_t delivered_before = 0;
  for (auto tick = start; tick < end; tick += std::chrono::seconds(1)) {
    std::this_thread::sleep_until(tick);
    ::driver::RunRequest run;
    run.set_request("c" + std::to_string(++commands));
    run.set_tableid("t1");
    run.set_id("dev-" + std::to_string(commands % devices));
    run.set_serialno("sn" + std::to_string(commands));
    run.set_command(R"({"ops":[{"param":"p","value":)" + std::to_string(commands) + "}]}");
    manager.run.Send(run);
    if (manager.run.Await("c" + std::to_string(commands - 1), std::chrono::milliseconds(0))) {
      ++answered;
    }
    if (Clock::now() >= next_start) {
      ::driver::StartRequest again;
      again.set_request("st" + std::to_string(++starts));
      again.set_config(config);
      manager.start.Send(again);
      next_start += start_interval;
    }
    if (Clock::now() >= next_sample) {
      const ProcStat p = ReadProc(driver.pid());
      const size_t delivered = sink.count();
      Sample s{std::chrono::duration<double>(Clock::now() - start).count() / 60, p.rss_mib,
               p.anon_mib, p.threads, OpenFds(driver.pid())};
      samples.push_back(s);
      std::printf("%8.1f %10.1f %10.1f %8ld %8ld %12.0f %10d\n", s.minute, s.rss, s.anon, s.threads,
                  s.fds, static_cast<double>(delivered - delivered_before) / 10.0, answered);
      std::fflush(stdout);
      // The sink keeps every latency: start afresh each sample so that the tool itself stays flat.
      sink.Reset();
      delivered_before = 0;
      next_sample += std::chrono::seconds(10);
    }
  }
  stop = true;
  load.join();
  const double warm = std::max(1.0, minutes / 10);
  bool flat = true;
  // Counts (threads, descriptors) may be one off in a sample taken while a start request has a
  // table's thread or socket between its old and its new owner: a spread of one passes.
  auto judge = [&](const char* what, auto get, bool count) {
    double lo = 1e300, hi = 0, sum = 0;
    int n = 0;
    for (const auto& s : samples) {
      if (s.minute < warm) continue;
      const double v = static_cast<double>(get(s));
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      sum += v;
      ++n;
    }
    if (n == 0) return;
    const double mean = sum / n;
    const double spread = std::max(hi / mean - 1, 1 - lo / mean) * 100;
    const bool ok = spread <= 5.0 || (count && hi - lo <= 1);
    flat = flat && ok;
    std::printf("soak: %-8s after minute %.0f: min %.1f  max %.1f  mean %.1f  (±%.1f %%) %s\n",
                what, warm, lo, hi, mean, spread, ok ? "flat" : "NOT FLAT");
  };
  judge(
      "rss MiB", [](const Sample& s) { return s.rss; }, false);
  judge(
      "threads", [](const Sample& s) { return s.threads; }, true);
  judge(
      "fds", [](const Sample& s) { return s.fds; }, true);
  std::printf("soak: %zu messages sent, %d commands (%d answered), %d start requests; driver %s\n",
              sent.load(), commands, answered, starts, driver.Running() ? "running" : "GONE");
  return flat && driver.Running() ? 0 : 1;
}

// Occurrences of `what` in `text`.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Sends a start request with `tables` tables, waits until each has sent a point, lets the
// engine and the allocator settle, and gives the process's resident memory (MiB).
// `at_one_second`, when given, gets the resident memory a second after the answer.
double StartAndSettle(pid_t pid, fixtures::FakeManager& manager, Publisher& pub, Sink& sink,
                      int device_port, int devices, int tables, const std::string& request,
                      double* at_one_second = nullptr) {
  ::driver::StartRequest start;
  start.set_request(request);
  start.set_config(StartConfig(device_port, devices, tables));
  manager.start.Send(start);
  manager.start.Await(request, std::chrono::seconds(60));
  if (at_one_second != nullptr) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    *at_one_second = ReadProc(pid).rss_mib;
  }
  sink.Reset();
  const std::int64_t t0 = NowMicros();
  for (int round = 0; sink.count() < static_cast<size_t>(tables) && NowMicros() - t0 < 60'000'000;
       ++round) {
    for (int t = 0; t < tables; ++t) pub.One(t, round % devices);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Memory is given back by collections and the allocator's trimming over the next seconds:
  // the smallest reading of a few.
  double least = ReadProc(pid).rss_mib;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    least = std::min(least, ReadProc(pid).rss_mib);
  }
  return least;
}

// The hitless start measure (--restart): see the top of the file.
void MeasureRestart(Process& driver, fixtures::FakeManager& manager, Mosquitto& device_broker,
                    Sink& sink, int devices, int tables, int rate) {
  Publisher pub(device_broker.uri());
  const size_t connections = Count(device_broker.Log(), "New client connected");
  sink.Skip("t1");
  sink.Reset();
  std::atomic<bool> done{false};
  std::atomic<size_t> kept_sent{0};
  std::thread device([&] {
    const auto start = Clock::now();
    for (size_t sent = 0; !done; ++sent) {
      const auto due = start + std::chrono::duration<double>(static_cast<double>(sent) / rate);
      if (due > Clock::now()) std::this_thread::sleep_until(due);
      const int t = static_cast<int>(sent % static_cast<size_t>(tables));
      pub.One(t,
              static_cast<int>(sent / static_cast<size_t>(tables) % static_cast<size_t>(devices)));
      if (t != 0) ++kept_sent;
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));  // every table under way
  ::driver::StartRequest start;
  start.set_request("st-restart");
  start.set_config(StartConfig(device_broker.port(), devices, tables,
                               CountingScript("// changed\n"), CountingScript()));
  const size_t logged = driver.Out().size();
  const auto t0 = Clock::now();
  manager.start.Send(start);
  const bool answered = manager.start.Await("st-restart", std::chrono::seconds(60)).has_value();
  const double answer_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the kept tables go on meanwhile
  done = true;
  device.join();
  // Until the last points are in, or none came for a second.
  for (size_t last = SIZE_MAX; sink.count() < kept_sent && sink.count() != last;) {
    last = sink.count();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const std::string log = driver.Out().substr(logged);
  std::string build = "?";
  if (auto at = log.find("已创建1个设备表客户端, 用时"); at != std::string::npos) {
    const auto from = at + std::string("已创建1个设备表客户端, 用时").size();
    build = log.substr(from, log.find("ms", from) - from);
  }
  std::printf(
      "restart       %s in %.0f ms (the rebuilt table's build: %s ms); kept tables: %zu of %zu "
      "messages lost, %zu points whose _state count started over; new connections at the "
      "device broker: %zu (1 expected: the rebuilt table's)\n",
      answered ? "answered" : "NOT answered", answer_ms, build.c_str(),
      kept_sent.load() - std::min(kept_sent.load(), sink.count()), kept_sent.load(),
      sink.restarted(), Count(device_broker.Log(), "New client connected") - connections);
}

}  // namespace

// The kept-session measure (--persist 1 [--persist-kill 1]): one table with a kept session reads
// QoS 1 messages at 200 a second; after 5 s the driver is stopped (SIGTERM, or SIGKILL), a new
// one starts 5 s later with the same start request, and the messages go on for 5 s more. Prints
// the messages sent and how many of them reached the bus.
int MeasurePersistence(const std::string& config_dir, fixtures::FakeManager& manager,
                       Mosquitto& device_broker, Mosquitto& bus, bool kill) {
  const std::string start_config =
      R"({"device":{"settings":{"server":"tcp://127.0.0.1:)" +
      std::to_string(device_broker.port()) + R"(","protocolversion":)" +
      std::to_string(g_protocol) +
      R"(}},"tables":[{"id":"t1","project":"p1","devices":[{"id":"dev-0"}],"device":{"tags":[{"id":"d1"}],"settings":{"topic":"keep/dev","qos":1,"persistentsession":true,"clientId":"bench-keep"}}}]})";
  fixtures::Subscriber points(bus.uri(), "data/#");
  auto run_driver = [&](int n) {
    auto driver = std::make_unique<Process>(
        Binary("../mqtt-driver"), std::vector<std::string>{"--config", config_dir},
        std::map<std::string, std::string>{}, std::vector<std::string>{"PROJECT", "SERVICEID"});
    Process::WaitFor([&] { return manager.OpenStreams() == 7; }, std::chrono::seconds(20));
    ::driver::StartRequest start;
    start.set_request("st-keep-" + std::to_string(n));
    start.set_config(start_config);
    manager.start.Send(start);
    manager.start.Await(start.request(), std::chrono::seconds(20));
    return driver;
  };
  auto driver = run_driver(1);
  mqtt::async_client device(device_broker.uri(), "",
                            mqtt::create_options(MQTTVERSION_3_1_1, 1 << 20));
  mqtt::connect_options opts;
  opts.set_clean_session(true);
  device.connect(opts)->wait();
  std::atomic<bool> sending{true};
  std::atomic<int> sent{0};
  std::thread publisher([&] {
    const auto t0 = Clock::now();
    while (sending) {
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(5000) * sent.load());
      const int n = sent + 1;
      const std::string payload =
          "{\"id\":\"dev-0\",\"values\":{\"d1\":" + std::to_string(n) + "}}";
      try {
        device.publish("keep/dev", payload.data(), payload.size(), 1, false);
        sent = n;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(5));  // the rate runs this long
  const auto stopped = Clock::now();
  driver->Signal(kill ? SIGKILL : SIGTERM);
  driver->Wait();
  driver.reset();
  // The manager sees the old link go before the new one comes.
  Process::WaitFor([&] { return manager.OpenStreams() == 0; }, std::chrono::seconds(20));
  std::this_thread::sleep_until(stopped + std::chrono::seconds(5));  // down this long
  const size_t before = points.WaitFor(0).size();
  driver = run_driver(2);
  points.WaitFor(before + 1, std::chrono::seconds(60));
  const double down = std::chrono::duration<double>(Clock::now() - stopped).count();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  sending = false;
  publisher.join();
  device.disconnect()->wait();
  // Until nothing more comes for a second.
  for (size_t last = 0;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const size_t now = points.WaitFor(0).size();
    if (now == last) break;
    last = now;
  }
  std::set<std::string> values;
  for (const auto& m : points.WaitFor(0)) {
    const auto at = m.payload.find("\"d1\":");
    if (at != std::string::npos)
      values.insert(m.payload.substr(at, m.payload.find_first_of(",}", at + 5) - at));
  }
  const int total = sent.load();
  std::printf(
      "kept session  %s, down %.1f s (stop to the next point), 200 QoS 1 msg/s: sent %d, on "
      "the bus %zu distinct, lost %d\n",
      kill ? "SIGKILL" : "SIGTERM", down, total, values.size(),
      total - static_cast<int>(values.size()));
  driver->Signal(SIGTERM);
  driver->Wait();
  return 0;
}

// The shared-subscription measure (--share 1): two drivers, each with its own manager and its
// own bus, run the same table on "$share/bench/share/dev" (QoS 1); a device publishes `rate`
// QoS 1 msg/s for `seconds`. Prints what each driver published, and across the two how many
// messages were parsed twice and how many were lost.
int MeasureShared(Mosquitto& device_broker, int rate, double seconds) {
  const std::string start_config =
      R"({"device":{"settings":{"server":"tcp://127.0.0.1:)" +
      std::to_string(device_broker.port()) + R"(","protocolversion":)" +
      std::to_string(g_protocol) +
      R"(}},"tables":[{"id":"t1","project":"p1","devices":[{"id":"dev-0"}],"device":{"tags":[{"id":"d1"}],"settings":{"topic":"$share/bench/share/dev","qos":1}}}]})";
  struct One {
    Mosquitto bus;
    fixtures::FakeManager manager;
    fixtures::TempDir dir;
    std::unique_ptr<fixtures::Subscriber> points;
    std::unique_ptr<Process> driver;
  };
  One drivers[2];
  for (int i = 0; i < 2; ++i) {
    One& d = drivers[i];
    d.dir.Write("config", "serviceId: s" + std::to_string(i + 1) +
                              "\ndriver: {id: d1, name: n1}\nproject: p1\nlog: {level: 4}\n"
                              "mq: {mqtt: {host: 127.0.0.1, port: " +
                              std::to_string(d.bus.port()) +
                              "}}\ndriverGrpc: {host: 127.0.0.1, port: " +
                              std::to_string(d.manager.port()) + ", waitTime: 1s}\n");
    d.points = std::make_unique<fixtures::Subscriber>(d.bus.uri(), "data/#");
    d.driver = std::make_unique<Process>(
        Binary("../mqtt-driver"), std::vector<std::string>{"--config", d.dir.path()},
        std::map<std::string, std::string>{}, std::vector<std::string>{"PROJECT", "SERVICEID"});
    if (!Process::WaitFor([&] { return d.manager.OpenStreams() == 7; }, std::chrono::seconds(20))) {
      std::fprintf(stderr, "driver %d did not open its streams:\n%s\n", i + 1,
                   d.driver->Out().c_str());
      return 1;
    }
    ::driver::StartRequest start;
    start.set_request("st-share");
    start.set_config(start_config);
    d.manager.start.Send(start);
    if (!d.manager.start.Await(start.request(), std::chrono::seconds(20)) ||
        !Process::WaitFor([&] { return Count(d.driver->Out(), "订阅上报topic, 设备表=t1") > 0; },
                          std::chrono::seconds(20))) {
      std::fprintf(stderr, "driver %d did not subscribe:\n%s\n", i + 1, d.driver->Out().c_str());
      return 1;
    }
  }
  mqtt::async_client device(device_broker.uri(), "",
                            mqtt::create_options(MQTTVERSION_3_1_1, 1 << 20));
  mqtt::connect_options opts;
  opts.set_clean_session(true);
  device.connect(opts)->wait();
  const int total = static_cast<int>(rate * seconds);
  const auto t0 = Clock::now();
  for (int n = 1; n <= total; ++n) {
    std::this_thread::sleep_until(t0 + std::chrono::duration<double>((n - 1) / double(rate)));
    const std::string payload = "{\"id\":\"dev-0\",\"values\":{\"d1\":" + std::to_string(n) + "}}";
    for (;;) {
      try {
        device.publish("share/dev", payload.data(), payload.size(), 1, false);
        break;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the in-flight window
      }
    }
  }
  device.disconnect()->wait();
  // Until nothing more comes for a second.
  for (size_t last = SIZE_MAX;;) {
    const size_t now = drivers[0].points->WaitFor(0).size() + drivers[1].points->WaitFor(0).size();
    if (now == last) break;
    last = now;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::map<std::string, int> times;
  size_t each[2];
  for (int i = 0; i < 2; ++i) {
    const auto got = drivers[i].points->WaitFor(0);
    each[i] = got.size();
    for (const auto& m : got) {
      const auto at = m.payload.find("\"d1\":");
      if (at != std::string::npos)
        ++times[m.payload.substr(at, m.payload.find_first_of(",}", at + 5) - at)];
    }
  }
  size_t twice = 0;
  for (const auto& [value, n] : times) twice += n > 1 ? 1 : 0;
  std::printf(
      "shared        two drivers on $share/bench/share/dev, %d QoS 1 msg/s for %.0f s: sent %d, "
      "driver 1 %zu, driver 2 %zu, parsed twice %zu, lost %d\n",
      rate, seconds, total, each[0], each[1], twice, total - static_cast<int>(times.size()));
  for (One& d : drivers) {
    d.driver->Signal(SIGTERM);
    d.driver->Wait();
  }
  return 0;
}

int main(int argc, char** argv) {
  const tools::Flags flags(
      argc, argv, 1,
      "usage: pipeline [--seconds S] [--devices N] [--tables N] [--rates R,R,...] [--overflow N]\n"
      "                [--profile FILE] [--profile-rate R] [--soak MINUTES] [--start-every S]\n"
      "                [--shrink-to N [--waiting-commands 1]] [--spool 1]\n"
      "                [--restart 1 [--restart-rate R]] [--protocol 5 [--props 1]]\n"
      "                [--persist 1 [--persist-kill 1]]\n"
      "Device messages through the built driver and two bare forwarders, at each rate (0: as\n"
      "fast as possible); --soak runs the driver at 80 % of saturation for that long;\n"
      "--shrink-to then sends a start request with N tables and compares the driver's memory\n"
      "with a fresh driver started with those N tables; with --waiting-commands each table first\n"
      "has a command waiting out long resends, and the start replaces every table.",
      {"--seconds",   "--devices",
       "--tables",    "--overflow",
       "--profile",   "--profile-rate",
       "--soak",      "--start-every",
       "--rates",     "--shrink-to",
       "--spool",     "--slow",
       "--slow-wait", "--waiting-commands",
       "--restart",   "--restart-rate",
       "--protocol",  "--props",
       "--persist",   "--persist-kill",
       "--share"});
  const double seconds = flags.Number("--seconds", 5);
  const int devices = flags.Int("--devices", 100);
  const int tables = std::max(1, flags.Int("--tables", 1));
  const std::string overflow = flags.Text("--overflow", "");
  const std::vector<int> rates = flags.Ints("--rates", {1000, 5000, 10000, 20000, 0});
  const std::string profile_file = flags.Text("--profile", "");
  const int profile_rate = flags.Int("--profile-rate", 5000);
  const double soak_minutes = flags.Number("--soak", 0);
  const double start_every = std::max(1.0, flags.Number("--start-every", 60));
  const int shrink_to = flags.Int("--shrink-to", 0);
  const bool waiting_commands = flags.Int("--waiting-commands", 0) != 0;
  const bool spool = flags.Int("--spool", 0) != 0;
  const bool restart = flags.Int("--restart", 0) != 0;
  const int restart_rate = std::max(1, flags.Int("--restart-rate", 2000));
  const int slow_ms = flags.Int("--slow", 0);
  g_protocol = flags.Int("--protocol", 4) == 5 ? 5 : 4;
  g_props = g_protocol == 5 && flags.Int("--props", 0) != 0;
  const bool slow_wait = flags.Int("--slow-wait", 0) != 0;
  if (slow_ms > 0 && tables < 2) {
    std::fprintf(stderr, "--slow needs --tables 2 or more: the neighbour and the quiet ones\n");
    return 2;
  }
  double shrunk_mib = 0;
  Mosquitto device_broker;
  Mosquitto bus;
  fixtures::FakeManager manager;
  fixtures::TempDir dir;
  const int pprof_port = fixtures::FreePort();
  const std::string pprof =
      profile_file.empty()
          ? std::string()
          : "pprof: {enable: true, host: 127.0.0.1, port: " + std::to_string(pprof_port) + "}\n";
  dir.Write("config",
            pprof + "serviceId: s1\ndriver: {id: d1, name: n1}\nproject: p1\nlog: {level: " +
                (restart ? "4" : "3") +
                "}\n"
                "mq: {mqtt: {host: 127.0.0.1, port: " +
                std::to_string(bus.port()) + "}" +
                (spool ? ", timeout: 60s, spool: {dir: " + dir.path() + "/spool}" : "") +
                "}\ndriverGrpc: {host: 127.0.0.1, port: " + std::to_string(manager.port()) +
                ", waitTime: 1s}\n");
  std::printf("pipeline: %d table(s) of %d devices, %.0f s per rate, default script%s, MQTT %s%s\n",
              tables, devices, seconds, spool ? ", store-and-forward on" : "",
              g_protocol == 5 ? "5" : "3.1.1", g_props ? " with properties on every message" : "");

  if (flags.Int("--share", 0) != 0) {
    return MeasureShared(device_broker, rates.empty() || rates.front() <= 0 ? 1000 : rates.front(),
                         seconds);
  }
  if (flags.Int("--persist", 0) != 0) {
    return MeasurePersistence(dir.path(), manager, device_broker, bus,
                              flags.Int("--persist-kill", 0) != 0);
  }
  // The driver.
  {
    std::map<std::string, std::string> env;
    if (!overflow.empty()) env["OVERFLOW"] = overflow;
    // The start then replaces the tables whose commands wait, as a changed script would: a
    // start that repeats them unchanged keeps them, waits and all.
    if (waiting_commands) env["KEEPUNCHANGEDTABLES"] = "false";
    Process driver(Binary("../mqtt-driver"), {"--config", dir.path()}, env,
                   {"VM", "SCRIPTTIMEOUT", "SCRIPTHEAP", "PROJECT", "SERVICEID"});
    if (!Process::WaitFor([&] { return manager.OpenStreams() == 7; }, std::chrono::seconds(20))) {
      std::fprintf(stderr, "driver did not open its streams:\n%s\n", driver.Out().c_str());
      return 1;
    }
    Sink sink(bus.uri(), "data/#");
    Publisher pub(device_broker.uri());
    ::driver::StartRequest start;
    start.set_request("st1");
    start.set_config(StartConfig(device_broker.port(), devices, tables,
                                 slow_ms > 0 ? SlowScript(slow_ms, slow_wait) : std::string(),
                                 restart ? CountingScript() : std::string()));
    if (slow_ms > 0) {
      sink.Skip("t1");
      std::printf("neighbour: t1's calls hold %d ms (%s); %d quiet tables; rates per table\n",
                  slow_ms, slow_wait ? "Atomics.wait" : "busy loop", tables - 1);
    }
    const std::int64_t t0 = NowMicros();
    manager.start.Send(start);
    // First points: one message to each table every 10 ms until every table has sent a point.
    for (int round = 0;
         sink.Tables().first < static_cast<size_t>(tables) && NowMicros() - t0 < 60'000'000;
         ++round) {
      for (int t = 0; t < tables; ++t) pub.One(t, round % devices);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto [seen, last] = sink.Tables();
    std::printf(
        "driver        start request to first point: %.0f ms; to the first point of all %zu "
        "tables: %.0f ms\n",
        static_cast<double>(sink.first() - t0) / 1000.0, seen,
        static_cast<double>(last - t0) / 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the probes' stragglers
    if (restart) {
      MeasureRestart(driver, manager, device_broker, sink, devices, tables, restart_rate);
      driver.Signal(SIGTERM);
      driver.Wait();
      return 0;
    }
    if (soak_minutes > 0) {
      const int status = Soak(driver, manager, pub, sink, start.config(), soak_minutes, devices,
                              tables, start_every);
      driver.Signal(SIGTERM);
      const auto r = driver.Wait();
      std::printf("soak: driver exited with status %d\n", r.exit_status);
      return status != 0 || r.exit_status != 0 ? 1 : 0;
    }
    for (int rate : rates) {
      std::thread profiler;
      if (!profile_file.empty() && rate == profile_rate) {
        profiler = std::thread([&] { FetchProfile(pprof_port, seconds, profile_file); });
      }
      Print(slow_ms > 0 ? "quiet" : "driver", rate,
            Measure(driver.pid(), pub, sink, rate * (slow_ms > 0 ? tables : 1), seconds, devices,
                    tables, slow_ms > 0),
            seconds);
      if (slow_ms > 0) {
        size_t t1 = 0, others = 0;
        std::istringstream lines(driver.Out());
        for (std::string line; std::getline(lines, line);) {
          if (line.find("移入独立脚本引擎, 不再阻塞其他设备表") == std::string::npos) continue;
          ++(line.find("设备表=t1 ") != std::string::npos ? t1 : others);
        }
        std::printf("neighbour     moved apart: t1 %s, quiet tables %zu\n", t1 > 0 ? "yes" : "no",
                    others);
      }
      if (spool) {
        const size_t n = Count(driver.Out(), "bus unavailable");
        std::printf("driver        \"bus unavailable\" lines so far: %zu\n", n);
      }
      if (auto n = Dropped(driver.Out()); !n.empty()) {
        std::printf("driver        dropped past the overflow allowance (its count): %s\n",
                    n.c_str());
      }
      if (profiler.joinable()) profiler.join();
    }
    if (shrink_to > 0) {
      if (waiting_commands) {
        // Each table waits for an answer that never comes, resending every second for the
        // next 100.
        for (int t = 1; t <= tables; ++t) {
          ::driver::RunRequest run;
          run.set_request("w" + std::to_string(t));
          run.set_tableid("t" + std::to_string(t));
          run.set_id("dev-0");
          run.set_serialno("w" + std::to_string(t));
          run.set_command(
              R"({"ops":[{"param":"p","topic":"cmd/x","responseTimeout":1,"commandRetryCount":100}]})");
          manager.run.Send(run);
        }
        for (int t = 1; t <= tables; ++t) {
          manager.run.Await("w" + std::to_string(t), std::chrono::seconds(30));
        }
        // Until every table has resent at least once.
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (Count(driver.Out(), "重发消息") < static_cast<size_t>(tables) &&
               Clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::printf("driver        resends logged before the start: %zu\n",
                    Count(driver.Out(), "重发消息"));
      }
      const double before = ReadProc(driver.pid()).rss_mib;
      double second = 0;
      const size_t logged = driver.Out().size();
      shrunk_mib = StartAndSettle(driver.pid(), manager, pub, sink, device_broker.port(), devices,
                                  shrink_to, "st-shrink", &second);
      std::printf(
          "driver        shrink %d -> %d tables: rss %.1f MiB -> %.1f MiB (%.1f MiB 1 s after "
          "the answer)\n",
          tables, shrink_to, before, shrunk_mib, second);
      if (waiting_commands) {
        std::printf("driver        resends logged after the start, by tables it replaced: %zu\n",
                    Count(driver.Out().substr(logged), "重发消息"));
      }
    }
    if (slow_ms > 0) {
      driver.Signal(SIGTERM);
      driver.Wait();
      return 0;
    }
    // Device broker restart: time until points flow again.
    sink.Reset();
    const std::int64_t r0 = NowMicros();
    device_broker.Restart();
    std::unique_ptr<Publisher> again;
    while (sink.count() == 0 && NowMicros() - r0 < 60'000'000) {
      try {
        if (!again) again = std::make_unique<Publisher>(device_broker.uri());
        again->One(0, 0);
      } catch (const std::exception&) {
        again.reset();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("driver        device broker restart to data flowing again: %.0f ms\n",
                static_cast<double>(sink.first() - r0) / 1000.0);
    driver.Signal(SIGTERM);
    driver.Wait();
  }
  if (shrink_to > 0) {
    // The same tables in a driver that never had more.
    Process fresh(Binary("../mqtt-driver"), {"--config", dir.path()}, {},
                  {"VM", "SCRIPTTIMEOUT", "SCRIPTHEAP", "PROJECT", "SERVICEID"});
    if (!Process::WaitFor([&] { return manager.OpenStreams() == 7; }, std::chrono::seconds(20))) {
      std::fprintf(stderr, "driver did not open its streams:\n%s\n", fresh.Out().c_str());
      return 1;
    }
    Sink sink(bus.uri(), "data/#");
    Publisher pub(device_broker.uri());
    const double fresh_mib = StartAndSettle(fresh.pid(), manager, pub, sink, device_broker.port(),
                                            devices, shrink_to, "st-fresh");
    std::printf("driver        fresh with %d tables: rss %.1f MiB; shrunk / fresh = %.2f\n",
                shrink_to, fresh_mib, shrunk_mib / fresh_mib);
    fresh.Signal(SIGTERM);
    fresh.Wait();
  }
  // The references: receive and publish as is, with the driver's MQTT library for TCP
  // (libmosquitto) and with Paho.
  for (const char* lib : {"mosquitto", "paho"}) {
    const std::string hp = "127.0.0.1:";
    Process fwd(Binary("pipeline-forwarder"), {lib, hp + std::to_string(device_broker.port()), "#",
                                               hp + std::to_string(bus.port()), "data/"});
    if (!Process::WaitFor([&] { return fwd.Out().find("ready") != std::string::npos; },
                          std::chrono::seconds(20))) {
      std::fprintf(stderr, "forwarder did not start: %s\n", fwd.Err().c_str());
      return 1;
    }
    Sink sink(bus.uri(), "data/#");
    Publisher pub(device_broker.uri());
    const std::string who = std::string("fwd-") + lib;
    for (int rate : rates) {
      Print(who.c_str(), rate, Measure(fwd.pid(), pub, sink, rate, seconds, devices, tables),
            seconds);
    }
    fwd.Signal(SIGTERM);
    fwd.Wait();
  }
  return 0;
}
