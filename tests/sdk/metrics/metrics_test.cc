// The exposition format, the series kinds and the readiness report.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sdk/metrics/readiness.h"
#include "sdk/metrics/registry.h"

namespace sdk::metrics {
namespace {

TEST(Metrics, RendersFamiliesInTheTextFormat) {
  Registry r;
  auto& c = r.AddCounter("x_total", "Things.\nMore \\ help", {"table"});
  // The label value holds a quote, a backslash and a newline, and all three come out escaped. In
  // the help text above, the newline and the backslash are escaped too.
  c.With({"t\"1\\\n"})->Inc(3);
  c.With({"t2"})->Inc();
  r.AddGauge("level", "A level.").With({})->Set(-4);
  auto h = r.AddHistogram("lat_seconds", "Latency.", {}, {0.125, 1}).With({});
  // Bucket bounds are inclusive and counts cumulative: 0.0625 and 0.125 give 2 at le 0.125, 0.5
  // makes 3 at le 1, and 7.0 is counted only under +Inf, making 4. The values are exact in binary,
  // so the sum prints as 7.6875.
  for (double v : {0.0625, 0.125, 0.5, 7.0}) h->Observe(v);
  auto collector = r.AddCollector([](Exposition& out) {
    out.Family("computed", "Computed when scraped.", "gauge");
    out.Sample("computed", {{"k", "v"}}, 1.5);
  });
  // The registered families come out by name, not in the order they were added. The collector's
  // output follows them, although "computed" would sort first.
  EXPECT_EQ(r.Render(),
            "# HELP lat_seconds Latency.\n"
            "# TYPE lat_seconds histogram\n"
            "lat_seconds_bucket{le=\"0.125\"} 2\n"
            "lat_seconds_bucket{le=\"1\"} 3\n"
            "lat_seconds_bucket{le=\"+Inf\"} 4\n"
            "lat_seconds_sum 7.6875\n"
            "lat_seconds_count 4\n"
            "# HELP level A level.\n"
            "# TYPE level gauge\n"
            "level -4\n"
            "# HELP x_total Things.\\nMore \\\\ help\n"
            "# TYPE x_total counter\n"
            "x_total{table=\"t\\\"1\\\\\\n\"} 3\n"
            "x_total{table=\"t2\"} 1\n"
            "# HELP computed Computed when scraped.\n"
            "# TYPE computed gauge\n"
            "computed{k=\"v\"} 1.5\n");
  // Resetting the handle unregisters the collector, so it has to be held for as long as its family
  // should be shown.
  collector.Reset();
  EXPECT_EQ(r.Render().find("computed"), std::string::npos);
}

TEST(Metrics, FamiliesAreSharedByNameAndSeriesCanBeRemoved) {
  Registry r;
  auto held = r.AddCounter("a_total", "A.", {"table"}).With({"t1"});
  held->Inc();
  // Asked again (a table started again): the same family and series.
  r.AddCounter("a_total", "A.", {"table"}).With({"t1"})->Inc();
  // One increment came through the held pointer and one through the second lookup, so 2 shows that
  // both reached the same series.
  EXPECT_EQ(held->Value(), 2u);
  // The same name as another kind: usable, never shown twice.
  r.AddGauge("a_total", "Not a counter.").With({})->Set(9);
  EXPECT_EQ(r.Render().find("gauge"), std::string::npos);
  r.AddCounter("a_total", "A.", {"table"}).Remove({"t1"});
  // The series outlives its removal while someone holds it, but updating it does not bring it back
  // into the output.
  held->Inc();  // the holder may go on updating
  EXPECT_EQ(r.Render().find("t1"), std::string::npos);
}

TEST(Metrics, ConcurrentUpdatesAreAllCounted) {
  Registry r;
  auto c = r.AddCounter("n_total", "N.").With({});
  auto h = r.AddHistogram("h_seconds", "H.", {}, {0.5}).With({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Four threads make 40000 observations in all. The even half, 20000, are 0.25 and fall in
      // the 0.5 bucket; the rest are 1.0 and lie above it.
      for (int i = 0; i < 10000; ++i) {
        c->Inc();
        h->Observe(i % 2 == 0 ? 0.25 : 1.0);
      }
    });
  }
  // Every reading taken meanwhile is self-consistent.
  for (int i = 0; i < 100; ++i) {
    const auto reading = h->Read();
    // The last cumulative entry covers all observations, so it must equal the count even while
    // writers are running. A fatal assertion here would leave the test with unjoined threads,
    // which terminates the process.
    EXPECT_EQ(reading.count, reading.cumulative.back());
    EXPECT_LE(reading.cumulative[0], reading.cumulative[1]);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c->Value(), 40000u);
  const auto reading = h->Read();
  EXPECT_EQ(reading.count, 40000u);
  EXPECT_EQ(reading.cumulative[0], 20000u);
  // Both values and all partial sums are exact in a double, so the total is 25000 in whatever
  // order the threads add.
  EXPECT_DOUBLE_EQ(reading.sum, 20000 * 0.25 + 20000 * 1.0);
}

TEST(Metrics, ValuesUseTheFormatsSpellings) {
  EXPECT_EQ(FormatValue(1.0 / 0.0), "+Inf");
  EXPECT_EQ(FormatValue(-1.0 / 0.0), "-Inf");
  EXPECT_EQ(FormatValue(0.0 / 0.0), "NaN");
  EXPECT_EQ(FormatValue(0.0025), "0.0025");
  EXPECT_EQ(FormatValue(10), "10");
}

TEST(Metrics, TheDefaultRegistryShowsTheProcess) {
  const std::string text = Registry::Default().Render();
  for (const char* name :
       {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds ",
        "process_threads ", "process_max_fds ", "process_start_time_seconds "}) {
    // The leading newline and the trailing space match a sample line without labels; the HELP and
    // TYPE lines have the name after a space instead.
    EXPECT_NE(text.find(std::string("\n") + name), std::string::npos) << name << "\n" << text;
  }
}

TEST(Readiness, ReportsEveryCheckAndWhyNot) {
  Readiness r;
  EXPECT_FALSE(r.Run().ready);  // nothing registered: still starting
  auto link = r.Add("link", [] { return Check{}; });
  EXPECT_TRUE(r.Run().ready);
  EXPECT_EQ(r.Run().body, R"({"checks":{"link":{"ready":true}},"ready":true})");
  auto tables = r.Add("tables", [] {
    return Check{false, "1 of 2 tables not connected", {{"t2", "connection refused"}}};
  });
  const auto report = r.Run();
  EXPECT_FALSE(report.ready);
  // Compared as a whole string, so key order matters: keys are sorted at every level. A passing
  // check shows only its ready flag.
  EXPECT_EQ(report.body,
            R"({"checks":{"link":{"ready":true},"tables":{"notReady":{"t2":"connection refused"},)"
            R"("ready":false,"reason":"1 of 2 tables not connected"}},"ready":false})");
  // Dropping the handle removes the failing check, and the remaining one decides the result again.
  tables.Reset();
  EXPECT_TRUE(r.Run().ready);
}

}  // namespace
}  // namespace sdk::metrics
