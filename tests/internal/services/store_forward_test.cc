// Store-and-forward through the built program: points the platform bus cannot take wait in the
// spool and reach the bus once it is back, across a bus restart and across a driver restart.

#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "internal/services/driver_fixture.h"

namespace {

using fixtures::Device;
using fixtures::Process;

// A subscriber whose session outlives a broker restart (the broker keeps it on disk, with the
// messages that arrive while the subscriber reconnects).
class Sink {
 public:
  // The callback is installed before connecting, because a resumed session can deliver queued
  // messages as soon as the connection is up. The fixed client id is what lets the broker match a
  // reconnecting client to its stored session.
  explicit Sink(const std::string& uri) : client_(uri, "spool-test-sink") {
    client_.set_message_callback([this](const mqtt::const_message_ptr& m) {
      std::lock_guard lock(mu_);
      payloads_.push_back(m->get_payload_str());
    });
    mqtt::connect_options opts;
    // With a clean session the broker would discard the subscription on disconnect, and points
    // replayed before a fresh subscribe would be missed. Nothing here subscribes again after a
    // reconnect.
    opts.set_clean_session(false);
    opts.set_automatic_reconnect(std::chrono::milliseconds(100), std::chrono::milliseconds(500));
    client_.connect(opts)->wait();
    client_.subscribe("data/#", 1)->wait();
  }
  // Disconnecting throws when the broker is down, and an exception must not leave a destructor, so
  // it is swallowed.
  ~Sink() {
    try {
      client_.disconnect()->wait();
    } catch (...) {
    }
  }
  // The "d1" values of the points received so far.
  std::multiset<int> Values() {
    std::lock_guard lock(mu_);
    std::multiset<int> out;
    for (const auto& p : payloads_) {
      const auto at = p.find("\"d1\":");
      // The 5 skips the key itself, quotes and colon included, so atoi starts at the number: for
      // "d1":42 it reads 42. Payloads without the key are ignored.
      if (at != std::string::npos) out.insert(std::atoi(p.c_str() + at + 5));
    }
    return out;
  }
  // Counts distinct values, so a point delivered twice cannot stand in for one that is still
  // missing.
  bool WaitDistinct(size_t n, std::chrono::seconds limit) {
    return Process::WaitFor(
        [&] {
          auto v = Values();
          return std::set<int>(v.begin(), v.end()).size() >= n;
        },
        limit);
  }

 private:
  mqtt::async_client client_;
  std::mutex mu_;
  std::vector<std::string> payloads_;
};

class StoreAndForward : public fixtures::DriverTest {
 protected:
  StoreAndForward()
      : DriverTest("persistence true\npersistence_location %DIR%/\nqueue_qos0_messages true\n") {
    // Set in the constructor body, after the base class and spool_ exist and before a test calls
    // RunDriver.
    mq_extra_ = ", timeout: 1s, spool: {dir: " + spool_.path() + "/spool}";
  }
  std::string Config() {
    return R"({"device":{"settings":{"server":"tcp://127.0.0.1:)" +
           std::to_string(devices_.port()) +
           R"("}},"tables":[{"id":"t1","project":"p1","device":{"tags":[{"id":"d1"}],)"
           R"("settings":{"topic":"dev/data"}},"devices":[{"id":"n1"}]}]})";
  }
  static std::string Message(int i) {
    return R"({"id":"n1","values":{"d1":)" + std::to_string(i) + "}}";
  }
  // The values not received, as ranges.
  static std::string Missing(const std::multiset<int>& got, int n) {
    std::string out = "missing:";
    for (int i = 0; i < n; ++i) {
      if (got.count(i) != 0) continue;
      // Extends a run of absent values to its end j. With n = 6 and 0 and 3 received, the text
      // becomes "missing: 1-2 4-5"; a lone value is written without a dash.
      int j = i;
      while (j + 1 < n && got.count(j + 1) == 0) ++j;
      out += " " + std::to_string(i) + (j > i ? "-" + std::to_string(j) : "");
      i = j;
    }
    return out + "\n";
  }
  static std::set<int> Range(int n) {
    std::set<int> all;
    for (int i = 0; i < n; ++i) all.insert(i);
    return all;
  }

  // Belongs to the fixture rather than to a driver process, so the spool directory survives a
  // driver restart within one test.
  fixtures::TempDir spool_;
};

TEST_F(StoreAndForward, NoPointIsLostWhileTheBusRestartsUnderLoad) {
  RunDriver(MetricsOn());
  Sink sink(bus_.uri());
  ASSERT_EQ(Start(Config()), R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(WaitLog("订阅上报topic=map[dev/data:0]")) << Log();
  constexpr int kPoints = 600;
  Device dev(devices_.uri());
  for (int i = 0; i < kPoints; ++i) {
    // With 600 points the bus stops just before point 200 is sent and starts again just after
    // point 400, so the load continues on both sides of the outage.
    if (i == kPoints / 3) bus_.Stop();
    dev.Publish("dev/data", Message(i));
    if (i == kPoints / 3) {
      // Waiting here proves the driver has noticed the outage before the remaining points are
      // sent.
      ASSERT_TRUE(WaitLog("go to the spool")) << Log();
    }
    if (i == 2 * kPoints / 3) bus_.Start();
  }
  const bool all = sink.WaitDistinct(kPoints, std::chrono::seconds(60));
  const auto values = sink.Values();
  ASSERT_TRUE(all) << Missing(values, kPoints) << Page() << Log();
  // Compared as a set: a repeated point is tolerated here, a missing or foreign value is not.
  EXPECT_EQ(std::set<int>(values.begin(), values.end()), Range(kPoints));
  EXPECT_TRUE(WaitLog("bus is back: replaying")) << Log();
  EXPECT_TRUE(WaitLog("spool: every spooled record is published")) << Log();
}

TEST_F(StoreAndForward, ASpoolLeftByAnEarlierRunIsDrainedAndADamagedTailSkipped) {
  RunDriver(MetricsOn());
  // Stopped before the start and the first message, so no point can reach the bus directly in this
  // run.
  bus_.Stop();
  ASSERT_EQ(Start(Config()), R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(WaitLog("订阅上报topic=map[dev/data:0]")) << Log();
  constexpr int kPoints = 50;
  Device dev(devices_.uri());
  for (int i = 0; i < kPoints; ++i) dev.Publish("dev/data", Message(i));
  // Every point reached the spool: the driver stops and leaves them there.
  ASSERT_TRUE(WaitSample("mqtt_driver_spool_records", kPoints, std::chrono::seconds(30))) << Log();
  driver_->Signal(SIGTERM);
  ASSERT_EQ(driver_->Wait(std::chrono::seconds(20)).exit_status, 0);
  const std::string spool = spool_.path() + "/spool";
  driver_.reset();
  // A torn write at the end of the segment.
  std::string segment;
  for (const auto& e : std::filesystem::directory_iterator(spool)) {
    if (e.path().extension() == ".seg") segment = e.path().string();
  }
  ASSERT_FALSE(segment.empty());
  // The length is given explicitly because the bytes include zeros. The temporary stream closes at
  // the end of the statement, so the tail is on disk before the driver runs again.
  std::ofstream(segment, std::ios::binary | std::ios::app).write("\x30\x00\x00\x00\x11", 5);

  bus_.Start();
  // The sink subscribes before the driver runs; points drained earlier would find no session to
  // hold them.
  Sink sink(bus_.uri());
  // No start request is sent to this process, so the points can only come from the spool.
  RunDriver();
  ASSERT_TRUE(sink.WaitDistinct(kPoints, std::chrono::seconds(30))) << Log();
  const auto values = sink.Values();
  EXPECT_EQ(std::set<int>(values.begin(), values.end()), Range(kPoints));
  // Stricter than the set comparison above: the multiset keeps repeats, so 51 arrivals of 50
  // values would fail.
  EXPECT_EQ(values.size(), static_cast<size_t>(kPoints));  // nothing twice
  EXPECT_TRUE(WaitLog("damaged record at byte")) << Log();
  EXPECT_TRUE(WaitLog("spool: 50 records in")) << Log();
}

}  // namespace
