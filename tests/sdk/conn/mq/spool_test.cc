// The on-disk spool: order, the read position across restarts, damage, the size cap.

#include "sdk/conn/mq/spool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace sdk::conn::mq
