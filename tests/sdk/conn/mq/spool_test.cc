// The on-disk spool: order, the read position across restarts, damage, the size cap.

#include "sdk/conn/mq/spool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include "fixtures/temp_dir.h"

namespace sdk::conn::mq {
namespace {

std::unique_ptr<Spool> OpenSpool(const std::string& dir, std::uint64_t max = 1 << 30,
                                 std::uint64_t segment = 0) {
  auto s = Spool::Open({dir, max, segment});
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Text());
  return s.ok() ? std::move(s).value() : nullptr;
}

void AppendN(Spool& s, int from, int to) {
  for (int i = from; i < to; ++i) {
    ASSERT_FALSE(s.Append({"data", "p1", "t1", "dev-" + std::to_string(i)}, std::to_string(i)));
  }
}

// Reads everything left, committing batches of `batch`.
std::vector<std::string> Drain(Spool& s, size_t batch = 7) {
  std::vector<std::string> out;
  while (true) {
    auto got = s.Peek(batch);
    EXPECT_TRUE(got.ok());
    if (!got.ok() || got->empty()) break;
    for (const auto& r : *got) {
      EXPECT_EQ(r.parts.size(), 4u);
      EXPECT_EQ(r.parts[3], "dev-" + r.payload);
      out.push_back(r.payload);
    }
    EXPECT_FALSE(s.Commit(got->size()));
  }
  return out;
}

std::vector<std::string> Range(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i < to; ++i) v.push_back(std::to_string(i));
  return v;
}

std::vector<std::string> Segments(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".seg") names.push_back(e.path().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Spool, KeepsOrderAndItsPlaceAcrossRestarts) {
  fixtures::TempDir dir;
  {
    auto s = OpenSpool(dir.path(), 1 << 30, 4096);  // small segments: reading crosses them
    AppendN(*s, 0, 300);
    EXPECT_EQ(s->pending(), 300u);
    EXPECT_GE(Segments(dir.path()).size(), 3u);
    auto first = s->Peek(100);
    ASSERT_TRUE(first.ok());
    ASSERT_FALSE(s->Commit(100));
    // A batch in flight when the process ends: read again after the restart.
    ASSERT_TRUE(s->Peek(50).ok());
  }
  auto s = OpenSpool(dir.path(), 1 << 30, 4096);
  EXPECT_EQ(s->pending(), 200u);
  AppendN(*s, 300, 320);
  EXPECT_EQ(Drain(*s), Range(100, 320));
  EXPECT_EQ(s->pending(), 0u);
  // Read segments are deleted; reopened empty, nothing is left to read.
  EXPECT_LE(Segments(dir.path()).size(), 1u);
  s.reset();
  s = OpenSpool(dir.path());
  EXPECT_EQ(s->pending(), 0u);
  EXPECT_TRUE(Drain(*s).empty());
}

TEST(Spool, ADamagedTailIsSkippedWithTheRestKept) {
  fixtures::TempDir dir;
  {
    auto s = OpenSpool(dir.path());
    AppendN(*s, 0, 10);
  }
  const auto segs = Segments(dir.path());
  ASSERT_EQ(segs.size(), 1u);
  const auto size = std::filesystem::file_size(segs[0]);
  {
    // A flipped byte in the last record's payload, then a torn half record.
    std::fstream f(segs[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size - 1));
    f.put('X');
    f.seekp(0, std::ios::end);
    f.write("\x40\x00\x00\x00\x01\x02", 6);
  }
  auto s = OpenSpool(dir.path());
  EXPECT_EQ(s->pending(), 9u);
  AppendN(*s, 10, 12);  // written to a fresh segment, after the damaged one
  EXPECT_EQ(Segments(dir.path()).size(), 2u);
  std::vector<std::string> want = Range(0, 9);
  want.emplace_back("10");
  want.emplace_back("11");
  EXPECT_EQ(Drain(*s), want);
}

TEST(Spool, ALostCursorReadsAgainRatherThanLoses) {
  fixtures::TempDir dir;
  {
    auto s = OpenSpool(dir.path());
    AppendN(*s, 0, 20);
    ASSERT_TRUE(s->Peek(5).ok());
    ASSERT_FALSE(s->Commit(5));
  }
  std::ofstream(dir.File("cursor"), std::ios::binary | std::ios::trunc) << "garbage";
  auto s = OpenSpool(dir.path());
  EXPECT_EQ(Drain(*s), Range(0, 20));
}

TEST(Spool, TheSizeCapDropsTheOldest) {
  fixtures::TempDir dir;
  constexpr std::uint64_t kMax = 1 << 20;
  auto s = OpenSpool(dir.path(), kMax);  // segments of 128 KiB
  const std::string big(1000, 'x');
  int n = 0;
  for (; n < 3000; ++n) {
    ASSERT_FALSE(s->Append({"data", "p1", "t1", "dev"}, std::to_string(n) + big));
    ASSERT_LE(s->bytes(), kMax);
  }
  EXPECT_GT(s->dropped(), 0u);
  EXPECT_EQ(s->pending() + s->dropped(), 3000u);
  // What is left is the newest, in order, ending with the last one written.
  std::vector<int> left;
  while (true) {
    auto got = s->Peek(100);
    ASSERT_TRUE(got.ok());
    if (got->empty()) break;
    for (const auto& r : *got)
      left.push_back(std::stoi(r.payload.substr(0, r.payload.size() - 1000)));
    ASSERT_FALSE(s->Commit(got->size()));
  }
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.back(), n - 1);
  EXPECT_EQ(left.front(), static_cast<int>(s->dropped()));
  for (size_t i = 1; i < left.size(); ++i) EXPECT_EQ(left[i], left[i - 1] + 1);
  // A record larger than the whole spool is refused, not written.
  EXPECT_TRUE(s->Append({"data"}, std::string(kMax, 'y')));
}

TEST(Spool, ADirectoryThatCannotBeUsedIsAnError) {
  fixtures::TempDir dir;
  dir.Write("file", "x");
  auto s = Spool::Open({dir.File("file"), 1 << 20, 0});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Text().find("is not a directory"), std::string::npos) << s.error().Text();
}

// Damage that appears while the process runs (a file cut short, a length that points past the
// end) is skipped like damage found at start: counted, never allocated, and reading goes on.
TEST(Spool, DamageFoundWhileRunningIsSkippedAndCounted) {
  struct Case {
    const char* name;
    std::function<void(const std::string& seg, std::uintmax_t record_at)> damage;
  };
  const Case cases[] = {
      {"cut short", [](const std::string& seg,
                       std::uintmax_t at) { std::filesystem::resize_file(seg, at + 5); }},
      {"huge length",
       [](const std::string& seg, std::uintmax_t at) {
         std::fstream f(seg, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(at));
         f.write("\xf0\xff\xff\xff", 4);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir dir;
    auto s = OpenSpool(dir.path(), 1 << 30, 1024);
    AppendN(*s, 0, 100);  // several segments of about 33 records
    const auto segs = Segments(dir.path());
    ASSERT_GE(segs.size(), 3u);
    auto first = s->Peek(10);
    ASSERT_TRUE(first.ok());
    ASSERT_FALSE(s->Commit(10));
    // The 11th record of the first segment starts after the header and ten records.
    std::uintmax_t at = 8;
    for (int i = 0; i < 10; ++i) {
      // length and checksum, the part count, four part lengths, the parts, the payload
      at += 8 + 1 + 4 * 2 + (4 + 2 + 2 + 4 + 1) + 1;
    }
    c.damage(segs[0], at);
    std::vector<std::string> got = Drain(*s);
    ASSERT_FALSE(got.empty());
    // What is left of the first segment is skipped; every later record arrives, in order.
    EXPECT_EQ(got.back(), "99");
    EXPECT_EQ(s->skipped() + got.size(), 90u);
    EXPECT_GT(s->skipped(), 0u);
    EXPECT_EQ(s->pending(), 0u);
    AppendN(*s, 100, 103);
    EXPECT_EQ(Drain(*s), Range(100, 103));
  }
}

TEST(Spool, OneProcessPerDirectoryAndNeverAmongOtherFiles) {
  fixtures::TempDir dir;
  auto first = OpenSpool(dir.File("spool"));
  ASSERT_TRUE(first);
  auto second = Spool::Open({dir.File("spool"), 1 << 20, 0});
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().Text().find("is in use by another process (pid " +
                                       std::to_string(::getpid()) + ")"),
            std::string::npos)
      << second.error().Text();
  first.reset();  // released with its owner
  EXPECT_TRUE(OpenSpool(dir.File("spool")));

  dir.Write("etc/passwd", "root:x:0:0");
  auto foreign = Spool::Open({dir.File("etc"), 1 << 20, 0});
  ASSERT_FALSE(foreign.ok());
  EXPECT_NE(foreign.error().Text().find("is not empty and holds no spool"), std::string::npos)
      << foreign.error().Text();
  std::filesystem::create_directory_symlink(dir.File("etc"), dir.File("link"));
  EXPECT_FALSE(Spool::Open({dir.File("link"), 1 << 20, 0}).ok());
  EXPECT_EQ(std::filesystem::directory_iterator(dir.File("etc"))->path().filename(), "passwd");
}

// A file system that takes no more (here: the file size limit) drops records; they are counted
// as drops, not only reported as errors.
TEST(Spool, RecordsThatCannotBeWrittenCountAsDropped) {
  fixtures::TempDir dir;
  auto s = OpenSpool(dir.path(), 1 << 30, 1 << 20);
  AppendN(*s, 0, 5);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  int failed = 0;
  for (int i = 0; i < 200; ++i) {
    if (s->Append({"data", "p1", "t1", "dev"}, std::string(100, 'x'))) ++failed;
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  EXPECT_GT(failed, 0);
  EXPECT_EQ(s->dropped(), static_cast<std::uint64_t>(failed));
  EXPECT_EQ(s->pending() + s->dropped(), 205u);
}

TEST(Spool, DeadLettersAreKeptInTheirOwnFile) {
  fixtures::TempDir dir;
  auto s = OpenSpool(dir.path());
  ASSERT_FALSE(s->DeadLetter({{"data", "p1"}, "too big"}));
  EXPECT_EQ(s->dead_letters(), 1u);
  std::ifstream in(dir.File("deadletter"), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.substr(0, 8), "MQSPOOL1");
  EXPECT_NE(text.find("too big"), std::string::npos);
  s.reset();
  EXPECT_TRUE(OpenSpool(dir.path()));  // a directory with a dead-letter file is a spool
}

}  // namespace
}  // namespace sdk::conn::mq
