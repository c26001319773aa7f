// Scaling out: two driver processes, each with its own service id, manager link and tables, on
// one Kafka cluster. Points of both arrive under their own keys, each key always in one
// partition, and one process stopping leaves the other undisturbed.

#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "fixtures/fake_manager.h"
#include "fixtures/kafka_mock.h"
#include "fixtures/kafka_reader.h"
#include "fixtures/mosquitto.h"
#include "fixtures/process.h"
#include "fixtures/temp_dir.h"
#include "internal/services/driver_fixture.h"

namespace {

using fixtures::Device;
using fixtures::Process;
using namespace std::chrono_literals;

// One driver process with its own manager, on the cluster.
struct Instance : fixtures::DriverInstance {
  Instance(const std::string& service, const std::string& bootstraps)
      : DriverInstance(service,
                       "{type: kafka, timeout: 10s, kafka: {brokers: [\"" + bootstraps + "\"]}}") {}
};

// One table with three devices and no script. With id t1 and topic one, the message for device a
// is published on one/a and its point is expected under a key starting with p1/t1/.
std::string Table(const std::string& id, int broker_port, const std::string& topic) {
  return R"({"tables":[{"id":")" + id + R"(","project":"p1","device":{"tags":[{"id":"d1"}],)" +
         R"("settings":{"server":"tcp://127.0.0.1:)" + std::to_string(broker_port) +
         R"(","topic":")" + topic + R"(/+"}},"devices":[{"id":"a"},{"id":"b"},{"id":"c"}]}]})";
}

TEST(ScaleOut, TwoProcessesShareOneKafkaCluster) {
  SKIP_KAFKA_CLIENTS_UNDER_TSAN();
  fixtures::KafkaMock kafka;
  // Several partitions are needed, since with a single one the check that a key stays in its
  // partition could not fail.
  kafka.CreateTopic("data", 4);
  fixtures::Mosquitto devices;
  Instance one("s1", kafka.bootstraps());
  Instance two("s2", kafka.bootstraps());
  for (Instance* i : {&one, &two}) {
    // Start requests travel over these streams, so both drivers must have opened theirs before the
    // first request is sent.
    ASSERT_TRUE(Process::WaitFor([&] { return i->manager.OpenStreams() == 7; }, 20s)) << i->Log();
  }
  constexpr const char* kOk = R"({"code":200,"error":"","result":null})";
  ASSERT_EQ(one.Start(Table("t1", devices.port(), "one")), kOk);
  ASSERT_EQ(two.Start(Table("t2", devices.port(), "two")), kOk);

  // Every point on the cluster: key and partition.
  std::mutex mu;
  // A multimap keeps every message, including repeats of a key, so it serves both for counting
  // points and for finding a key in two partitions. It is shared with the consumer thread and
  // guarded by mu.
  std::multimap<std::string, int> seen;  // key -> partition
  std::atomic<bool> reading{true};
  std::string err;
  auto reader = fixtures::KafkaReader(kafka.bootstraps(), "scale-out", "data", err);
  ASSERT_TRUE(reader) << err;
  std::thread consume([&] {
    while (reading) {
      // Waits at most 100 ms, so the loop soon notices that reading was cleared. A timeout comes
      // back as a message with an error code, which the next line skips along with messages that
      // have no key.
      std::unique_ptr<RdKafka::Message> m(reader->consume(100));
      if (m->err() != RdKafka::ERR_NO_ERROR || m->key() == nullptr) continue;
      std::lock_guard lock(mu);
      seen.emplace(*m->key(), m->partition());
    }
  });
  auto count = [&](const std::string& prefix) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& [key, partition] : seen) n += key.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  };
  // Until both tables' points arrive (a table subscribes shortly after its start reply).
  Device dev(devices.uri());
  auto publish_round = [&](const std::string& topic) {
    for (const char* d : {"a", "b", "c"}) {
      dev.Publish(topic + "/" + d, std::string(R"({"id":")") + d + R"(","values":{"d1":1}})");
    }
  };
  // Publishing is part of the polled condition, because points sent before a table has subscribed
  // are lost. A round gives three points per table, so 30 take about ten rounds.
  ASSERT_TRUE(Process::WaitFor(
      [&] {
        publish_round("one");
        publish_round("two");
        return count("p1/t1/") >= 30 && count("p1/t2/") >= 30;
      },
      60s))
      << one.Log() << two.Log();
  {
    std::lock_guard lock(mu);
    std::map<std::string, std::set<int>> partitions;
    for (const auto& [key, partition] : seen) partitions[key].insert(partition);
    // Two tables with three devices each give six keys.
    EXPECT_EQ(partitions.size(), 6u);  // p1/t1/a … p1/t2/c, nothing else
    for (const auto& [key, parts] : partitions) {
      EXPECT_EQ(parts.size(), 1u) << key << " spread over partitions";
    }
  }

  // The first process stops; the second goes on.
  one.driver->Signal(SIGTERM);
  EXPECT_EQ(one.driver->Wait(20s).exit_status, 0);
  // Read after the first process has exited, so the 30 further points show the second one working
  // alone.
  const size_t before = count("p1/t2/");
  ASSERT_TRUE(Process::WaitFor(
      [&] {
        publish_round("two");
        return count("p1/t2/") >= before + 30;
      },
      30s))
      << two.Log();
  EXPECT_EQ(two.manager.OpenStreams(), 7);
  EXPECT_TRUE(two.driver->Running());
  // The consumer thread uses reader, so it has to be stopped and joined before the reader is
  // closed.
  reading = false;
  consume.join();
  reader->close();
  two.driver->Signal(SIGTERM);
  EXPECT_EQ(two.driver->Wait(20s).exit_status, 0);
}

}  // namespace
