// Script runtime: making VMs, memory per VM, a parse handler call, checksums.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "jslib/crc.h"
#include "jslib/vm.h"

namespace {

// A parse handler of the usual shape: JSON payload in, one record out.
constexpr const char* kParseScript = R"(
// 解析接收数据
function ParseHandle(topic, package) {
  var data = JSON.parse(package.toString());
  return [{ id: data.id, values: data.values, time: data.time ? data.time : null }];
}
)";

const std::string kPayload = R"({"id":"node01","values":{"d1":100,"d2":2.5},"time":16970759})";

double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

void Prepare() {
  static bool once = [] {
    jslib::Init();
    return true;
  }();
  (void)once;
}

// Back to back, nothing reused: what one more table, response or debug VM costs.
void BM_GetVm(benchmark::State& state) {
  Prepare();
  const auto isolation = state.range(0) == 0 ? jslib::Isolation::kShared : jslib::Isolation::kOwn;
  for (auto _ : state) {
    auto vm = jslib::GetVm(isolation);
    if (!vm.ok()) {
      state.SkipWithError(vm.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(vm);
  }
}
BENCHMARK(BM_GetVm)->Arg(0)->Arg(1)->ArgName("own_isolate")->Unit(benchmark::kMillisecond);

// Resident memory added per live VM, with every VM kept. Arg 1: own engine instance; arg 2:
// every library touched, so all eight are materialised. Run each case in a process of its own
// (--benchmark_filter) so that memory freed by other cases does not hide the growth.
void BM_MemoryPerVm(benchmark::State& state) {
  Prepare();
  const auto isolation = state.range(0) == 0 ? jslib::Isolation::kShared : jslib::Isolation::kOwn;
  const char* script =
      state.range(1) == 0
          ? "_state.x = crc.checksumModbus(Buffer.from('1'))"
          : "_state.x = [_, CryptoJS, moment, xmlJs, formulajs, iconv, bcd, Buffer].length";
  constexpr int kVms = 50;
  for (auto _ : state) {
    std::vector<std::unique_ptr<jslib::Vm>> vms;
    // One VM first so that shared instances and caches exist before measuring.
    vms.push_back(std::move(jslib::GetVm(isolation)).value());
    const double before = ResidentBytes();
    for (int i = 0; i < kVms; ++i) {
      auto vm = jslib::GetVm(isolation);
      if (!vm.ok()) {
        state.SkipWithError(vm.error().Text().c_str());
        return;
      }
      {
        jslib::Scope scope(**vm, logger::Context());
        (void)scope.Run("touch.js", script);
      }
      vms.push_back(std::move(vm).value());
    }
    state.counters["MiB_per_vm"] = (ResidentBytes() - before) / kVms / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_MemoryPerVm)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"own_isolate", "all_libraries"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A prepared VM whose script then uses one library (or all six that load on first use): what
// the first use of each costs on top of BM_GetVm.
void BM_GetVmAndFirstUse(benchmark::State& state) {
  static const char* const kUses[] = {"_",
                                      "CryptoJS",
                                      "moment",
                                      "xmlJs",
                                      "formulajs",
                                      "iconv",
                                      "[_, CryptoJS, moment, xmlJs, formulajs, iconv]"};
  Prepare();
  const std::string script = std::string("typeof ") + kUses[state.range(0)];
  state.SetLabel(kUses[state.range(0)]);
  for (auto _ : state) {
    auto vm = jslib::GetVm(jslib::Isolation::kShared);
    jslib::Scope scope(**vm, logger::Context());
    auto r = scope.Run("touch.js", script);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetVmAndFirstUse)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

// A device message of about `size` bytes: the 60-byte one, with more values for larger sizes.
std::string Payload(size_t size) {
  if (size <= kPayload.size()) return kPayload;
  std::string values = R"("d1":100,"d2":2.5)";
  for (int i = 3; values.size() + 40 < size; ++i) {
    values += ",\"d" + std::to_string(i) + "\":" + std::to_string(i * 37 % 1000) + "." +
              std::to_string(i % 10);
  }
  return R"({"id":"node01","values":{)" + values + R"(},"time":16970759})";
}

// As a parse worker runs it: the VM kept entered by its thread, the handler looked up once;
// payload to Buffer, the handler call, and the records read back as native values. Arg: the
// payload's size in bytes.
void BM_ParseHandle(benchmark::State& state) {
  Prepare();
  auto vm = std::move(jslib::GetVm(jslib::Isolation::kOwn)).value();
  const jslib::Pin pin(*vm);
  size_t handler = 0;
  {
    jslib::Scope scope(*vm, logger::Context());
    if (!scope.Run("parse.js", kParseScript).ok()) {
      state.SkipWithError("script");
      return;
    }
    handler = scope.Keep(scope.Global("ParseHandle"));
  }
  const std::string text = Payload(static_cast<size_t>(state.range(0)));
  const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
  const logger::Context ctx;
  for (auto _ : state) {
    auto scope = jslib::Scope::Enter(*vm, ctx);
    const jslib::Value args[] = {(*scope)->String("data/node01")};
    json::Value records;
    auto out = jslib::CallWithBuffer(**scope, (*scope)->Kept(handler), args, payload, &records);
    if (!out || !out->ok()) {
      state.SkipWithError(out ? out->error().Text().c_str() : "no fast path");
      break;
    }
    benchmark::DoNotOptimize(records);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["payload_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseHandle)->Arg(60)->Arg(190)->Arg(700)->Arg(3500);

std::vector<std::uint8_t> KiB() {
  std::vector<std::uint8_t> data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return data;
}

void BM_Crc32(benchmark::State& state) {
  jslib::Crc32 crc;
  const auto data = KiB();
  for (auto _ : state) benchmark::DoNotOptimize(crc.Checksum(data, 0xEDB88320));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Crc32);

void BM_CrcModbus(benchmark::State& state) {
  const auto data = KiB();
  for (auto _ : state) benchmark::DoNotOptimize(jslib::CrcModbus::Checksum(data));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_CrcModbus);

}  // namespace
