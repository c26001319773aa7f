// Store-and-forward against a bus that fails, refuses and comes back, as a publish function: a
// record the bus refuses for good is set aside and the replay goes on; a spool damaged while the
// driver runs neither wedges the replay nor keeps live records from the bus.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "fixtures/process.h"
#include "fixtures/temp_dir.h"
#include "sdk/conn/mq/refused.h"
#include "sdk/driver/store_forward.h"

namespace sdk::driver {
namespace {

using namespace std::chrono_literals;

// The bus: down until told otherwise; refuses "big" for good once up.
class Bus {
 public:
  errors::Error Publish(const std::vector<std::string>&, std::string_view payload) {
    std::lock_guard lock(mu_);
    if (down_) return errors::New("connection refused");
    if (payload == "big") return conn::mq::Refused("Broker: Message size too large");
    got_.emplace_back(payload);
    return errors::Error();
  }
  void SetDown(bool down) {
    std::lock_guard lock(mu_);
    down_ = down;
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  bool Has(const std::string& payload) {
    auto g = got();
    return std::find(g.begin(), g.end(), payload) != g.end();
  }

 private:
  std::mutex mu_;
  bool down_ = true;
  std::vector<std::string> got_;
};

std::unique_ptr<StoreAndForward> Make(Bus& bus, const std::string& dir) {
  auto spool = conn::mq::Spool::Open({dir, 1 << 20, 4096});
  EXPECT_TRUE(spool.ok());
  return std::make_unique<StoreAndForward>(
      std::move(spool).value(),
      [&bus](const logger::Context&, const std::vector<std::string>& parts, std::string_view p) {
        return bus.Publish(parts, p);
      },
      [&bus](const logger::Context&, const std::vector<std::string>& parts, std::string_view p,
             StoreAndForward::Done done) { done(bus.Publish(parts, p)); },
      1s);
}

const std::vector<std::string> kPoint = {"data", "p1", "t1", "n1"};

TEST(StoreAndForwardUnit, ARecordRefusedForGoodIsSetAsideAndTheRestReplayed) {
  fixtures::TempDir dir;
  Bus bus;
  auto sf = Make(bus, dir.File("spool"));
  for (const char* p : {"a", "big", "b"}) EXPECT_FALSE(sf->Publish(logger::Context(), kPoint, p));
  EXPECT_TRUE(sf->bus_down());
  bus.SetDown(false);
  ASSERT_TRUE(fixtures::Process::WaitFor([&] { return bus.Has("b"); }, 15s));
  EXPECT_EQ(bus.got(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sf->spool().dead_letters(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir.File("spool/deadletter")));
  ASSERT_TRUE(fixtures::Process::WaitFor([&] { return !sf->bus_down(); }, 5s));
  EXPECT_FALSE(sf->Publish(logger::Context(), kPoint, "live"));
  EXPECT_EQ(bus.got().back(), "live");
  sf->Stop();
}

TEST(StoreAndForwardUnit, ASpoolDamagedWhileRunningDoesNotKeepLivePointsFromTheBus) {
  fixtures::TempDir dir;
  Bus bus;
  auto sf = Make(bus, dir.File("spool"));
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(sf->Publish(logger::Context(), kPoint, "old" + std::to_string(i)));
  }
  // Every segment cut short under the running process.
  for (const auto& e : std::filesystem::directory_iterator(dir.File("spool"))) {
    if (e.path().extension() == ".seg") std::filesystem::resize_file(e.path(), 20);
  }
  bus.SetDown(false);
  // Live points reach the bus once it is back, whatever the spool holds.
  ASSERT_TRUE(fixtures::Process::WaitFor(
      [&] {
        (void)sf->Publish(logger::Context(), kPoint, "live");
        return bus.Has("live");
      },
      15s));
  // Live points spooled before the probe saw the bus back are replayed; the old ones are lost
  // to the damage, and counted.
  EXPECT_TRUE(fixtures::Process::WaitFor([&] { return sf->spool().pending() == 0; }, 15s));
  EXPECT_GE(sf->spool().skipped(), 50u);  // and live ones written after the cut
  sf->Stop();
}

}  // namespace
}  // namespace sdk::driver
