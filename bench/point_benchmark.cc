// WritePoints of a point with 10 numeric fields to an in-memory bus.

#include <benchmark/benchmark.h>

#include <atomic>

#include "sdk/driver/app.h"

namespace {

using namespace sdk::driver;

// Publish only adds the payload's size to a counter and reports success, so the timed loop has no
// network or broker cost in it.
class MemoryBus : public sdk::conn::mq::MQ {
 public:
  void Callback(std::shared_ptr<sdk::conn::mq::Callback>) override {}
  errors::Error Consume(const logger::Context&, const std::vector<std::string>&, int,
                        sdk::conn::mq::Handler) override {
    return errors::Error();
  }
  errors::Error Publish(const logger::Context&, const std::vector<std::string>&,
                        std::string_view payload) override {
    bytes += payload.size();
    return errors::Error();
  }
  errors::Error UnSubscription(const logger::Context&, const std::vector<std::string>&) override {
    return errors::Error();
  }
  // Atomic, so Publish can run on several threads at once without a data race.
  std::atomic<size_t> bytes{0};
};

void BM_WritePointsTenFields(benchmark::State& state) {
  static Config cfg;
  cfg.Project = "p1";
  cfg.MQ.Timeout = std::chrono::seconds(60);
  logger::Config lc;
  lc.Format = "json";
  lc.Level = logger::InfoLevel;
  logger::InitLogger(lc);
  auto a = NewAppOnBus(cfg, sdk::conn::mq::Bus{std::make_unique<MemoryBus>(), nullptr});
  entity::Point p;
  p.Table = "m1";
  p.ID = "d1";
  for (int i = 0; i < 10; ++i) {
    entity::Tag tag;
    tag.ID = "tag_" + std::to_string(i);
    // Fields 0, 2, 4, 6 and 8 carry a TagValue and a Fixed of 2 and the other five carry neither,
    // so one point mixes both kinds of tag. The values run from 1000.25 to 1009.25.
    if (i % 2 == 0) {
      tag.TagValue = entity::TagValue{0, 100, 0, 4095};
      tag.Fixed = 2;
    }
    p.Fields.push_back({tag, json::Value(1000.25 + i)});
  }
  logger::Context ctx;
  for (auto _ : state) {
    auto err = a->WritePoints(ctx, p);
    if (err) state.SkipWithError(err.Text().c_str());
  }
  // One item is one whole point, so the rate counts points and not their ten fields.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritePointsTenFields);

}  // namespace
