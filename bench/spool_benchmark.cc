// The spool's cost per point and the replay rate: appending a point-sized record, reading and
// committing it back, and store-and-forward draining a spool onto a real broker (QoS 1, each
// publish waiting for its acknowledgement, paced as in production).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "fixtures/mosquitto.h"
#include "fixtures/temp_dir.h"
#include "sdk/conn/mq/mqtt.h"
#include "sdk/conn/mq/spool.h"
#include "sdk/driver/store_forward.h"

namespace {

using sdk::conn::mq::Spool;

// A point as the writer publishes it, about 150 bytes.
const std::string kPoint =
    R"({"id":"dev-42","cid":"","source":"device","fields":{"d1":123.5,"d2":0,"d3":17},)"
    R"("time":1700000000000,"fieldTypes":{}})";
const std::vector<std::string> kAddress{"data", "p1", "t1", "dev-42"};

std::unique_ptr<Spool> OpenSpool(const fixtures::TempDir& dir) {
  auto s = Spool::Open({dir.path() + "/spool", std::uint64_t{1} << 30, 0});
  if (!s.ok()) std::abort();
  return std::move(s).value();
}

void BM_SpoolAppend(benchmark::State& state) {
  fixtures::TempDir dir;
  auto spool = OpenSpool(dir);
  std::int64_t n = 0;
  for (auto _ : state) {
    if (spool->Append(kAddress, kPoint)) std::abort();
    // The flush the replay thread makes once a second.
    if (++n % 10000 == 0) spool->Sync();
  }
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(n * static_cast<std::int64_t>(kPoint.size()));
}
BENCHMARK(BM_SpoolAppend);

void BM_SpoolReadAndCommit(benchmark::State& state) {
  fixtures::TempDir dir;
  auto spool = OpenSpool(dir);
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 100; ++i) {
      if (spool->Append(kAddress, kPoint)) std::abort();
    }
    state.ResumeTiming();
    auto got = spool->Peek(100);
    if (!got.ok() || got->size() != 100) std::abort();
    if (spool->Commit(got->size())) std::abort();
    n += 100;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_SpoolReadAndCommit);

// 20,000 spooled points replayed onto mosquitto: the items rate is the replay rate.
void BM_StoreAndForwardReplay(benchmark::State& state) {
  fixtures::Mosquitto broker;
  sdk::conn::mq::MQTTConfig c;
  c.Host = "127.0.0.1";
  c.Port = broker.port();
  c.Acknowledged = true;
  auto bus = sdk::conn::mq::NewMQTTClient(c);
  if (!bus.ok()) std::abort();
  constexpr int kRecords = 20000;
  for (auto _ : state) {
    state.PauseTiming();
    fixtures::TempDir dir;
    auto spool = OpenSpool(dir);
    for (int i = 0; i < kRecords; ++i) {
      if (spool->Append(kAddress, kPoint)) std::abort();
    }
    const Spool* view = spool.get();
    const auto t0 = std::chrono::steady_clock::now();
    state.ResumeTiming();
    sdk::driver::StoreAndForward forward(
        std::move(spool),
        [&](const logger::Context& ctx, const std::vector<std::string>& parts,
            std::string_view payload) { return bus->mq->Publish(ctx, parts, payload); },
        [&](const logger::Context& ctx, const std::vector<std::string>& parts,
            std::string_view payload, sdk::driver::StoreAndForward::Done done) {
          bus->mq->PublishAsync(ctx, parts, payload, std::move(done));
        },
        std::chrono::seconds(10));
    while (view->pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    forward.Stop();
  }
  bus->release();
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_StoreAndForwardReplay)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
