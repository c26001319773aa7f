#include "sdk/driver/diagnostics.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "fixtures/ports.h"
#include "fixtures/process.h"

namespace sdk::driver {
namespace {

TEST(Diagnostics, AddressBracketsIpv6Hosts) {
  EXPECT_EQ(DiagnosticsListener::Address("::1", "6060"), "[::1]:6060");
  EXPECT_EQ(DiagnosticsListener::Address("127.0.0.1", "6060"), "127.0.0.1:6060");
  EXPECT_EQ(DiagnosticsListener::Address("", "6060"), ":6060");
}

TEST(Diagnostics, ServesStatsAndACpuProfile) {
  auto l = DiagnosticsListener::Start("127.0.0.1", "0");
  ASSERT_TRUE(
      fixtures::Process::WaitFor([&] { return l->bound_port() > 0; }, std::chrono::seconds(5)));
  httplib::Client c("127.0.0.1", l->bound_port());
  c.set_read_timeout(30, 0);
  auto stats = c.Get("/debug/pprof/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 200);
  EXPECT_NE(stats->body.find("VmRSS:"), std::string::npos);
  EXPECT_NE(stats->body.find("Threads:"), std::string::npos);
  EXPECT_NE(stats->body.find("diagnostics"), std::string::npos);  // its own thread's name

  auto index = c.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);

  auto bad = c.Get("/debug/pprof/profile?seconds=abc");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  auto profile = c.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->status, 200);
  // The legacy CPU profile format that pprof reads starts with a header of machine words:
  // 0, 3, 0, the sampling period, 0.
  ASSERT_GE(profile->body.size(), 5 * sizeof(std::uintptr_t));
  const auto* words = reinterpret_cast<const std::uintptr_t*>(profile->body.data());
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  l->Stop();
  EXPECT_TRUE(l->finished());
}

TEST(Diagnostics, StopEndsARunningProfile) {
  auto l = DiagnosticsListener::Start("127.0.0.1", "0");
  ASSERT_TRUE(
      fixtures::Process::WaitFor([&] { return l->bound_port() > 0; }, std::chrono::seconds(5)));
  std::thread client([port = l->bound_port()] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    (void)c.Get("/debug/pprof/profile?seconds=600");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  l->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  client.join();
}

TEST(Diagnostics, BadPortIsReportedNotFatal) {
  auto l = DiagnosticsListener::Start("127.0.0.1", "not-a-port");
  ASSERT_TRUE(fixtures::Process::WaitFor([&] { return l->finished(); }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace sdk::driver
