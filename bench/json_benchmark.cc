// The JSON writer on a point-shaped document (10 numeric fields), side by side with
// RapidJSON's Writer producing the same text.

#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "json/json.h"
#include "sdk/driver/entity/point.h"

namespace {

using sdk::driver::entity::WritePoint;

WritePoint MakePoint() {
  WritePoint p;
  p.ID = "device-000123";
  p.CID = "plant-a/line-3/meter-17";
  p.Source = "device";
  // The values differ in form on purpose of coverage: 42 has no fraction, 0.000123 is small, 1e22
  // is large and 3.14159265358979 has many digits, so number formatting is not measured on one
  // easy case. They become tag_0 = 21.5 up to tag_9 = 0.5.
  const double values[] = {21.5,   1013.25, 0.000123, 42,    3.14159265358979,
                           -17.25, 1e22,    230.1,    49.98, 0.5};
  for (int i = 0; i < 10; ++i) p.Fields["tag_" + std::to_string(i)] = values[i];
  p.UnixTime = 1765800000123;
  return p;
}

void BM_MarshalPoint(benchmark::State& state) {
  WritePoint p = MakePoint();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = json::Marshal(p);
    // Sums the length of the output, so the reported throughput is JSON text written per second.
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MarshalPoint);

void BM_RapidJsonPoint(benchmark::State& state) {
  WritePoint p = MakePoint();
  size_t bytes = 0;
  for (auto _ : state) {
    // The buffer is made anew in each pass, so its growth is part of the time.
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartObject();
    w.Key("id");
    w.String(p.ID.c_str(), static_cast<rapidjson::SizeType>(p.ID.size()));
    w.Key("cid");
    w.String(p.CID.c_str(), static_cast<rapidjson::SizeType>(p.CID.size()));
    w.Key("source");
    w.String(p.Source.c_str(), static_cast<rapidjson::SizeType>(p.Source.size()));
    w.Key("fields");
    w.StartObject();
    for (const auto& [k, v] : p.Fields) {
      w.Key(k.c_str(), static_cast<rapidjson::SizeType>(k.size()));
      // as_double fits here because MakePoint stores nothing but doubles in Fields.
      w.Double(v.as_double());
    }
    w.EndObject();
    w.Key("time");
    w.Int64(p.UnixTime);
    // The keys are spelled out by hand; a change to what Marshal writes for a point must be
    // repeated here, or the two benchmarks no longer compare the same text.
    w.Key("fieldTypes");
    w.Null();
    w.EndObject();
    bytes += sb.GetSize();
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RapidJsonPoint);

void BM_UnmarshalPoint(benchmark::State& state) {
  std::string doc = *json::Marshal(MakePoint());
  for (auto _ : state) {
    // A new point for each pass keeps fields decoded earlier from being reused.
    WritePoint p;
    auto err = json::Unmarshal(doc, p);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_UnmarshalPoint);

}  // namespace
