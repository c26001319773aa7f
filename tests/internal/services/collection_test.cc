// The collection path through the built program: device messages on a real device broker
// become points on a real platform bus.

#include <gtest/gtest.h>

#include "internal/services/driver_fixture.h"

namespace {

using fixtures::Device;
using fixtures::Process;
using fixtures::Subscriber;

class Collection : public fixtures::DriverTest {
 protected:
  // One table on the device broker: `settings` and `devices` are JSON texts.
  std::string Config(const std::string& settings, const std::string& devices,
                     const std::string& tags = R"([{"id":"d1"}])") {
    return R"({"device":{"settings":{"server":"tcp://127.0.0.1:)" +
           std::to_string(devices_.port()) + R"("}},"tables":[{"id":"t1","project":"p1","device":{"tags":)" +
           tags + R"(,"settings":)" + settings + R"(},"devices":)" + devices + "}]}";
  }
};

TEST_F(Collection, DefaultScriptTurnsTheExamplePayloadIntoThePoint) {
  RunDriver();
  Subscriber bus(bus_.uri(), "data/#");
  ASSERT_EQ(Start(Config(R"({"topic":"dev/data"})", R"([{"id":"node01"}])")),
            R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(WaitLog("订阅上报topic, 设备表=t1, 订阅上报topic=map[dev/data:0]")) << Log();
  Device dev(devices_.uri());
  dev.Publish("dev/data", R"({"id":"node01","values":{"d1":100},"time":1697075971000})");
  auto got = bus.WaitFor(1);
  ASSERT_EQ(got.size(), 1u) << Log();
  EXPECT_EQ(got[0].topic, "data/p1/t1/node01");
  EXPECT_EQ(got[0].payload,
            R"({"id":"node01","cid":"","source":"device","fields":{"d1":100},"time":1697075971000,"fieldTypes":{}})");
}

}  // namespace
