#include "sdk/driver/diagnostics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "fixtures/ports.h"
#include "fixtures/process.h"
#include "sdk/metrics/registry.h"

namespace sdk::driver {
namespace {

TEST(Diagnostics, AddressBracketsIpv6Hosts) {
  EXPECT_EQ(DiagnosticsListener::Address("::1", "6060"), "[::1]:6060");
  EXPECT_EQ(DiagnosticsListener::Address("127.0.0.1", "6060"), "127.0.0.1:6060");
  EXPECT_EQ(DiagnosticsListener::Address("", "6060"), ":6060");
}

// The metrics pages are on both listeners; the profiler only on its own.
TEST(Diagnostics, BothListenersServeTheMetricsPages) {
  auto profiler = DiagnosticsListener::Start("127.0.0.1", "0");
  auto metrics = DiagnosticsListener::Start("127.0.0.1", "0", DiagnosticsListener::Kind::kMetrics);
  ASSERT_TRUE(fixtures::Process::WaitFor(
      [&] { return profiler->bound_port() > 0 && metrics->bound_port() > 0; },
      std::chrono::seconds(5)));
  for (int port : {profiler->bound_port(), metrics->bound_port()}) {
    httplib::Client c("127.0.0.1", port);
    auto page = c.Get("/metrics");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(page->body.find("\nprocess_open_fds "), std::string::npos) << page->body;
    auto health = c.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto ready = c.Get("/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 503);  // nothing has registered a check here
  }
  httplib::Client c("127.0.0.1", metrics->bound_port());
  auto profile = c.Get("/debug/pprof/stats");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->status, 404);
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
  EXPECT_NE(stats->body.find("http-"), std::string::npos);  // the thread that serves it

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
  ASSERT_TRUE(fixtures::Process::WaitFor([&] { return l->profiling(); }, std::chrono::seconds(5)));
  auto start = std::chrono::steady_clock::now();
  l->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  client.join();
}

// `rcvbuf`: a small receive window, for a client that takes little of its answer.
int Connect(int port, int rcvbuf = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Clients that send nothing, or trickle their headers, are cut off after the request time
// limit instead of holding every serving thread; the listener then answers others.
TEST(Diagnostics, SlowClientsAreCutOffAndOthersServed) {
  auto l = DiagnosticsListener::Start("127.0.0.1", "0");
  ASSERT_TRUE(
      fixtures::Process::WaitFor([&] { return l->bound_port() > 0; }, std::chrono::seconds(5)));
  std::vector<int> slow;
  for (int i = 0; i < 12; ++i) {
    const int fd = Connect(l->bound_port());
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  // Half of them trickle a header line, a byte every 200 ms, until the server hangs up.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string head = "GET /debug/pprof/stats HTTP/1.1\r\nX-Slow: ";
    for (size_t i = 0; i < slow.size(); i += 2)
      (void)send(slow[i], head.data(), head.size(), MSG_NOSIGNAL);
    while (!done) {
      for (size_t i = 0; i < slow.size(); i += 2) (void)send(slow[i], "a", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  size_t closed = 0;
  for (int fd : slow) {
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    if (n == 0 || errno == ECONNRESET) ++closed;
  }
  EXPECT_EQ(closed, slow.size());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  httplib::Client c("127.0.0.1", l->bound_port());
  c.set_read_timeout(10, 0);
  auto stats = c.Get("/debug/pprof/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 200);
  done = true;
  trickle.join();
  for (int fd : slow) close(fd);
  l->Stop();
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A thousand connections that each send half a request hold no thread and at most the
// listener's cap of descriptors; the health page is still answered at once.
TEST(Diagnostics, AThousandSlowClientsDoNotHoldUpTheHealthPage) {
  rlimit nofile{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &nofile), 0);
  if (nofile.rlim_cur < 4096 && nofile.rlim_max >= 4096) {
    nofile.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &nofile), 0);
  }
  ASSERT_GE(nofile.rlim_cur, 4096u);
  auto l = DiagnosticsListener::Start("127.0.0.1", "0", DiagnosticsListener::Kind::kMetrics);
  ASSERT_TRUE(
      fixtures::Process::WaitFor([&] { return l->bound_port() > 0; }, std::chrono::seconds(5)));
  const size_t before = OpenDescriptors();
  std::vector<int> slow;
  const std::string half = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 1000; ++i) {
    const int fd = Connect(l->bound_port());
    ASSERT_GE(fd, 0);
    (void)send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    httplib::Client c("127.0.0.1", l->bound_port());
    c.set_connection_timeout(1, 0);
    c.set_read_timeout(1, 0);
    const auto start = std::chrono::steady_clock::now();
    auto health = c.Get("/healthz");
    ASSERT_TRUE(health) << round;
    EXPECT_EQ(health->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  // Ours: the 1,000 client ends, and the server's side bounded by its cap.
  EXPECT_LE(OpenDescriptors(), before + slow.size() + 256 + 4);
  for (int fd : slow) close(fd);
  l->Stop();
}

// Clients that ask for a large page and never read it hold no serving thread: the health page
// and a scrape are answered meanwhile.
TEST(Diagnostics, ClientsThatNeverReadTheirAnswerHoldUpNoOtherRequest) {
  // A page of a few MiB, as many tables make it.
  auto& family = metrics::Registry::Default().AddCounter("test_stalled_readers_total",
                                                         "A large page.", {"series"});
  for (int i = 0; i < 20000; ++i) {
    family.With({"a-rather-long-label-value-that-fills-the-page-" + std::to_string(i)})->Inc();
  }
  // Gone again for the tests after this one, whatever this one finds.
  struct Cleanup {
    metrics::Family<metrics::Counter>& family;
    ~Cleanup() {
      for (int i = 0; i < 20000; ++i) {
        family.Remove({"a-rather-long-label-value-that-fills-the-page-" + std::to_string(i)});
      }
    }
  } cleanup{family};
  auto l = DiagnosticsListener::Start("127.0.0.1", "0", DiagnosticsListener::Kind::kMetrics);
  ASSERT_TRUE(
      fixtures::Process::WaitFor([&] { return l->bound_port() > 0; }, std::chrono::seconds(5)));
  std::vector<int> stalled;
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 300; ++i) {
    const int fd = Connect(l->bound_port(), 4096);
    ASSERT_GE(fd, 0);
    (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  httplib::Client c("127.0.0.1", l->bound_port());
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(5, 0);
  for (int round = 0; round < 3; ++round) {
    auto health = c.Get("/healthz");
    ASSERT_TRUE(health) << round;
    EXPECT_EQ(health->status, 200);
  }
  // A scrape may be turned away while the burst fills the serving queue; one is answered while
  // the readers still stall (without taking the pages the serving threads stay blocked on them).
  std::string body;
  ASSERT_TRUE(fixtures::Process::WaitFor(
      [&] {
        auto page = c.Get("/metrics");
        if (page && page->status == 200) body = page->body;
        return !body.empty();
      },
      std::chrono::seconds(10)));
  EXPECT_NE(body.find("test_stalled_readers_total{series=\"a-rather-long-label-value-that-"
                      "fills-the-page-19999\"} 1"),
            std::string::npos);
  for (int fd : stalled) close(fd);
  l->Stop();
}

// A profile whose client went away ends; the next one is not refused as busy.
TEST(Diagnostics, AProfileWhoseClientLeftEnds) {
  auto l = DiagnosticsListener::Start("127.0.0.1", "0");
  ASSERT_TRUE(
      fixtures::Process::WaitFor([&] { return l->bound_port() > 0; }, std::chrono::seconds(5)));
  {
    httplib::Client leaver("127.0.0.1", l->bound_port());
    leaver.set_read_timeout(1, 0);
    auto r = leaver.Get("/debug/pprof/profile?seconds=600");
    EXPECT_FALSE(r);  // gave up waiting, and closed its connection
  }
  EXPECT_TRUE(fixtures::Process::WaitFor([&] { return !l->profiling(); }, std::chrono::seconds(5)));
  httplib::Client next("127.0.0.1", l->bound_port());
  next.set_read_timeout(30, 0);
  int status = 0;
  ASSERT_TRUE(fixtures::Process::WaitFor(
      [&] {
        auto r = next.Get("/debug/pprof/profile?seconds=1");
        status = r ? r->status : 0;
        return status != 409;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(status, 200);
  l->Stop();
}

TEST(Diagnostics, BadPortIsReportedNotFatal) {
  auto l = DiagnosticsListener::Start("127.0.0.1", "not-a-port");
  ASSERT_TRUE(fixtures::Process::WaitFor([&] { return l->finished(); }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace sdk::driver
