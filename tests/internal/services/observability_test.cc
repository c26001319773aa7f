// The metrics and readiness pages of the built program, scraped with a real HTTP client while
// messages flow through real brokers.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>

#include "internal/services/driver_fixture.h"

namespace {

using fixtures::Device;
using fixtures::Process;
using fixtures::Quote;
using fixtures::Subscriber;

// Starts the driver with its metrics listener on and reads its pages over HTTP while a test
// publishes to the device broker and listens on the bus broker. Each test sends a start
// configuration, waits until the table is connected, and then compares counters or readiness with
// what it sent or stopped. The driver works asynchronously, so a test waits for a log line, a
// sample or a status before it asserts exact numbers.
class Observability : public fixtures::DriverTest {
 protected:
  // The wait for the listener's log line keeps the first request from being refused. A fatal
  // failure here makes gtest skip the test body.
  void SetUp() override {
    RunDriver(MetricsOn());
    ASSERT_TRUE(WaitLog("metrics启动: 地址=127.0.0.1:" + std::to_string(metrics_port_))) << Log();
  }

  // Each call uses its own client. The result is false when no response came, so check it before
  // reading status or body.
  httplib::Result Get(const std::string& path) {
    httplib::Client c("127.0.0.1", metrics_port_);
    c.set_read_timeout(10, 0);
    return c.Get(path);
  }
  // The table names no server itself; the address stands in the top-level device settings. It
  // knows only device n1 with tag d1, which is why a record for "ghost" matches nothing. Quote
  // turns the script into a JSON string.
  std::string Config(const std::string& script) {
    return R"({"device":{"settings":{"server":"tcp://127.0.0.1:)" +
           std::to_string(devices_.port()) +
           R"("}},"tables":[{"id":"t1","project":"p1","device":{"tags":[{"id":"d1"}],)"
           R"("settings":{"topic":"dev/data","javascript":)" +
           Quote(script) + R"(}},"devices":[{"id":"n1"}]}]})";
  }
};

TEST_F(Observability, CountersMoveWithTheMessagesAndReadinessFollowsTheParts) {
  // Alive at once; not ready before the manager has started any table.
  auto health = Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto ready = Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_NE(ready->body.find(R"("tables":{"ready":false,"reason":"no table is running)"),
            std::string::npos)
      << ready->body;
  EXPECT_EQ(ready->get_header_value("Content-Type"), "application/json");

  // Subscribed before the table starts, so that no point is published ahead of the listener.
  Subscriber bus(bus_.uri(), "data/#");
  const std::string script = R"js(
function ParseHandle(topic, payload) {
  var t = payload.toString();
  if (t === "throw") throw new Error("boom");
  if (t === "undef") return undefined;
  if (t === "object") return {id: "n1"};
  if (t === "empty") return [];
  if (t === "ghost") return [{id: "ghost", values: {d1: 1}}];
  return [{id: "n1", values: {d1: 1}}];
})js";
  ASSERT_EQ(Start(Config(script)), R"({"code":200,"error":"","result":null})");
  // A message published before the table's subscription exists would be lost and the exact counts
  // below would fail.
  ASSERT_TRUE(WaitLog("订阅上报topic=map[dev/data:0]")) << Log();
  ASSERT_TRUE(
      Process::WaitFor([&] { return Get("/readyz")->status == 200; }, std::chrono::seconds(20)))
      << Get("/readyz")->body;

  const std::string before = Page();
  ASSERT_FALSE(before.empty());
  // A negative earlier value counts as 0, so it cannot inflate the difference: with -1 before and
  // 25 now the delta is 25, not 26.
  auto delta = [&](const std::string& now, const std::string& series) {
    return Sample(now, series) - std::max(0.0, Sample(before, series));
  };
  constexpr int kPoints = 25;
  Device dev(devices_.uri());
  // The five odd payloads go out ahead of the good ones, so 30 messages are received in all.
  for (const char* p : {"throw", "undef", "object", "empty", "ghost"}) dev.Publish("dev/data", p);
  for (int i = 0; i < kPoints; ++i) dev.Publish("dev/data", "ok");
  ASSERT_EQ(bus.WaitFor(kPoints).size(), static_cast<size_t>(kPoints)) << Log();
  const std::string t1 = R"({table="t1"})";
  // The counter may trail the arrival on the bus, so wait for it before taking the page that the
  // exact checks read.
  ASSERT_TRUE(WaitSample("mqtt_driver_points_written_total" + t1, kPoints)) << Page();
  const std::string now = Page();
  EXPECT_EQ(delta(now, "mqtt_driver_messages_received_total" + t1), kPoints + 5);
  EXPECT_EQ(delta(now, "mqtt_driver_messages_parsed_total" + t1), kPoints + 1);  // and ghost
  // The payloads throw, undef, object and empty yield one error of each kind; with the 26 parsed
  // they make up the 30 received.
  for (const char* kind : {"script", "invalid", "copy", "empty"}) {
    EXPECT_EQ(delta(now, std::string(R"(mqtt_driver_parse_errors_total{table="t1",kind=")") + kind +
                             "\"}"),
              1)
        << kind;
  }
  EXPECT_EQ(delta(now, "mqtt_driver_records_unmatched_total" + t1), 1);
  EXPECT_EQ(Sample(now, "mqtt_driver_point_write_errors_total" + t1), 0);
  // Every written point was timed from its receipt to its publish.
  EXPECT_EQ(delta(now, "mqtt_driver_pipeline_latency_seconds_count" + t1), kPoints);
  // Histogram buckets are cumulative, so the +Inf bucket must equal the count.
  EXPECT_EQ(Sample(now, R"(mqtt_driver_pipeline_latency_seconds_bucket{table="t1",le="+Inf"})"),
            Sample(now, "mqtt_driver_pipeline_latency_seconds_count" + t1));
  // This series is labelled by kind, not by table, so 25 is only a lower bound.
  EXPECT_GE(delta(now, R"(mqtt_driver_bus_publishes_total{kind="data"})"), kPoints);
  EXPECT_EQ(Sample(now, R"(mqtt_driver_bus_publish_errors_total{kind="data"})"), 0);
  EXPECT_GE(Sample(now, R"(mqtt_driver_bus_publish_latency_seconds_count{kind="data"})"), kPoints);
  EXPECT_EQ(Sample(now, "mqtt_driver_queue_depth" + t1), 0);
  EXPECT_EQ(Sample(now, "mqtt_driver_broker_connected" + t1), 1);
  EXPECT_EQ(Sample(now, "mqtt_driver_link_up"), 1);
  EXPECT_EQ(Sample(now, "mqtt_driver_link_streams_open"), 7);
  EXPECT_EQ(Sample(now, "mqtt_driver_bus_connected"), 1);
  // The script defines ParseHandle only: the VM made at the start parses, no other is needed.
  EXPECT_EQ(Sample(now, "mqtt_driver_script_vms_created_total" + t1), 1);
  EXPECT_EQ(Sample(now, "mqtt_driver_script_vm_creation_seconds_count" + t1),
            Sample(now, "mqtt_driver_script_vms_created_total" + t1));
  EXPECT_GT(Sample(now, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(Sample(now, "process_threads"), 1);
  EXPECT_GT(Sample(now, "process_open_fds"), 3);
  EXPECT_NE(now.find("# TYPE mqtt_driver_pipeline_latency_seconds histogram\n"), std::string::npos);

  // The device broker goes away: the table is not ready, and says why; back again, it is, and
  // the reconnection is counted.
  devices_.Stop();
  ASSERT_TRUE(
      Process::WaitFor([&] { return Get("/readyz")->status == 503; }, std::chrono::seconds(20)));
  const std::string why = Get("/readyz")->body;
  EXPECT_NE(why.find(R"("tables":{"notReady":{"t1":)"), std::string::npos) << why;
  EXPECT_NE(why.find("1 of 1 tables not connected to their broker"), std::string::npos) << why;
  EXPECT_EQ(Sample(Page(), "mqtt_driver_broker_connected" + t1), 0);
  devices_.Start();
  ASSERT_TRUE(WaitSample("mqtt_driver_broker_reconnects_total" + t1, 1)) << Page();
  EXPECT_TRUE(
      Process::WaitFor([&] { return Get("/readyz")->status == 200; }, std::chrono::seconds(20)));
}

TEST_F(Observability, ATableNoLongerConfiguredLeavesTheExposition) {
  const std::string script = "function ParseHandle(t, p) { return []; }";
  ASSERT_EQ(Start(Config(script)), R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(WaitSample(R"(mqtt_driver_broker_connected{table="t1"})", 1)) << Page();
  std::string other = Config(script);
  // The first match is the table's own id, and the 9 characters replaced are exactly "id":"t1"
  // with its quotes.
  other.replace(other.find(R"("id":"t1")"), 9, R"("id":"t2")");
  ASSERT_EQ(Start(other), R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(WaitSample(R"(mqtt_driver_broker_connected{table="t2"})", 1)) << Page();
  // The page is searched for the label itself, so one leftover t1 sample of whatever metric fails
  // the test.
  EXPECT_EQ(Page().find(R"(table="t1")"), std::string::npos);
}

}  // namespace
