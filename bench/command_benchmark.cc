// Commands and debugging in process: one command-response message (a fresh VM in a shared
// engine instance, the table script run in it, ResponseHandle), one command script call on the
// table VM, and a debugParse request as the user interface sends it. Each reports its own
// p50/p99 besides the mean.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "internal/services/debug_proxy.h"
#include "internal/services/table_client.h"
#include "jslib/vm.h"
#include "logger/logger.h"

namespace {

using internal::services::TableClient;
namespace model = internal::model;
using Clock = std::chrono::steady_clock;

// A table script of the usual size: parse, command and response handlers.
constexpr const char* kScript = R"js(
function ParseHandle(topic, payload) {
  var msg = JSON.parse(payload.toString());
  return [{ id: msg.id, values: msg.values, time: msg.time ? msg.time : null }];
}
function CommandHandle(topic, id, cmd, client, serial, cid) {
  var data = { serial: serial, device: id, name: cmd.name, value: cmd.value };
  return { sendTopic: "cmd/" + id, sendData: JSON.stringify(data), result: "sent" };
}
function ResponseHandle(client, topic, payload) {
  var m = JSON.parse(payload.toString());
  return m.serial;
}
)js";

// Per-iteration times as p50/p99 counters (microseconds).
class Percentiles {
 public:
  void Add(Clock::duration d) {
    us_.push_back(std::chrono::duration<double, std::micro>(d).count());
  }
  void Report(benchmark::State& state) {
    if (us_.empty()) return;
    std::sort(us_.begin(), us_.end());
    auto at = [&](double q) {
      return us_[static_cast<size_t>(q * static_cast<double>(us_.size() - 1))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }

 private:
  std::vector<double> us_;
};

std::shared_ptr<TableClient> Client() {
  static std::shared_ptr<TableClient> client = [] {
    logger::SetLevel(logger::ErrorLevel);
    jslib::Init();
    model::Table table;
    table.Id = "t1";
    table.Device.Settings.Javascript = kScript;
    model::Device dev;
    dev.Id = "dev1";
    dev.TableId = "t1";
    table.Devices.push_back(dev);
    internal::services::TableEnv env;
    env.limits.timeout = std::chrono::seconds(10);  // the default: VMs in shared instances
    auto tc = TableClient::newTableClient(logger::Context(), logger::Context(), table, env);
    return tc.ok() ? std::move(tc).value() : nullptr;
  }();
  return client;
}

void BM_ResponseMessage(benchmark::State& state) {
  auto client = Client();
  const std::string name = client->commands().ResponseVmName("dev/resp");
  const std::string payload = R"({"serial":"sn1","state":"ok","result":"done"})";
  Percentiles p;
  for (auto _ : state) {
    client->core().RegisterResponse("sn1");
    const auto begin = Clock::now();
    auto err = client->commands().response(name, "dev/resp", payload, nullptr);
    p.Add(Clock::now() - begin);
    if (err || client->core().ResponsePending("sn1")) {
      state.SkipWithError(err ? err.Text().c_str() : "still pending");
      break;
    }
  }
  p.Report(state);
}
BENCHMARK(BM_ResponseMessage)->Unit(benchmark::kMicrosecond);

// Concurrent answers: the shared engine instances serve several response workers at once.
void BM_ResponseMessageThreads(benchmark::State& state) {
  auto client = Client();
  const std::string name = client->commands().ResponseVmName("dev/resp");
  const std::string serial = "sn-" + std::to_string(state.thread_index());
  const std::string payload = R"({"serial":")" + serial + R"("})";
  for (auto _ : state) {
    if (auto err = client->commands().response(name, "dev/resp", payload, nullptr)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResponseMessageThreads)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Memory over many answers: every response VM is dropped after its message, so the process
// must level off rather than grow with the count. Run it alone (--benchmark_filter).
void BM_ResponseMemory(benchmark::State& state) {
  auto client = Client();
  const std::string name = client->commands().ResponseVmName("dev/resp");
  for (auto _ : state) {
    double mib[3] = {};
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 3000; ++i) {
        if (auto err =
                client->commands().response(name, "dev/resp", R"({"serial":"x"})", nullptr)) {
          state.SkipWithError(err.Text().c_str());
          return;
        }
      }
      mib[round] = ResidentMiB();
    }
    state.counters["rss_3k_MiB"] = mib[0];
    state.counters["rss_6k_MiB"] = mib[1];
    state.counters["rss_9k_MiB"] = mib[2];
  }
}
BENCHMARK(BM_ResponseMemory)->Iterations(1)->Unit(benchmark::kSecond);

void BM_DebugParse(benchmark::State& state) {
  const std::string body =
      R"({"topic":"dev/data","payload":"{\"id\":\"node01\",\"values\":{\"d1\":100},\"time\":1697075971000}","javascript":""})";
  const json::Bytes request(body.begin(), body.end());
  Client();  // engine ready, logging quiet
  Percentiles p;
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto r = internal::services::debugParse(logger::Context(), request, {std::chrono::seconds(10)});
    p.Add(Clock::now() - begin);
    if (!r.ok()) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
  }
  p.Report(state);
}
BENCHMARK(BM_DebugParse)->Unit(benchmark::kMillisecond);

}  // namespace
