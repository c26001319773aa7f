/*
 * Exercises rotation by size, compression of backups, and their removal by count and by age, on
 * real files in a temp dir. Make builds a sink whose clock is the fixture's now_, so backup names
 * are predictable, and Log hands it records without a logger in between. Each test calls WaitIdle
 * before it looks at the directory, so that pending work on the backups has ended.
 */
#include "logger/rotating_file_sink.h"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <zlib.h>

#include <filesystem>

#include "fixtures/temp_dir.h"

namespace logger {
namespace {

namespace fs = std::filesystem;

// The message only views the text, so text must stay alive until sink.log returns.
void Log(RotatingFileSink& sink, const std::string& text) {
  spdlog::details::log_msg msg(spdlog::string_view_t(), spdlog::level::info,
                               spdlog::string_view_t(text.data(), text.size()));
  sink.log(msg);
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before tests index them.
  std::sort(out.begin(), out.end());
  return out;
}

std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

class RotatingFileSinkTest : public ::testing::Test {
 protected:
  std::unique_ptr<RotatingFileSink> Make(std::uint64_t max_bytes, std::uint64_t backups,
                                         std::int64_t age_days) {
    RotatingFileSink::Options o;
    o.filename = dir_.File("logs/driver.log");
    o.max_bytes = max_bytes;
    o.max_backups = backups;
    o.max_age_days = age_days;
    // The clock reads now_ through this, so a sink must not outlive the fixture; the tests hold
    // theirs as locals.
    o.now = [this] { return now_; };
    auto s = std::make_unique<RotatingFileSink>(o);
    // With the bare message pattern, a record's size is its text plus one line break, which the
    // byte limits in the tests rely on.
    s->set_pattern("%v");
    return s;
  }
  std::string Logs() const { return dir_.File("logs"); }

  fixtures::TempDir dir_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1700000000);
};

TEST_F(RotatingFileSinkTest, RotatesBeforeAWriteWouldPassTheLimitAndGzips) {
  auto sink = Make(30, 0, 0);
  Log(*sink, "0123456789");  // 11 bytes with the line break
  Log(*sink, "abcdefghij");  // 22
  // The backup's name ends in second 21, not 20: it carries the time of the rotation.
  now_ += std::chrono::seconds(1);
  Log(*sink, "ABCDEFGHIJ");  // would be 33: rotates first
  sink->WaitIdle();
  auto names = Names(Logs());
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "driver-2023-11-14T22-13-21.000.log.gz");
  EXPECT_EQ(names[1], "driver.log");
  EXPECT_EQ(Gunzip(Logs() + "/" + names[0]), "0123456789\nabcdefghij\n");
  EXPECT_EQ(dir_.Read("logs/driver.log"), "ABCDEFGHIJ\n");
}

TEST_F(RotatingFileSinkTest, KeepsAtMostCountAndNeverOverwritesABackup) {
  // Each record takes 9 bytes and two would take 18, over the limit of 12, so six records cause
  // five rotations. Their names count up from .000 to .004, and the limit of two leaves .003 and
  // .004.
  auto sink = Make(12, 2, 0);
  for (int i = 0; i < 6; ++i) Log(*sink, "record-" + std::to_string(i));  // clock never moves
  sink->WaitIdle();
  auto names = Names(Logs());
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  // The two newest backups survive; same-millisecond rotations got distinct names.
  EXPECT_EQ(names[0], "driver-2023-11-14T22-13-20.003.log.gz");
  EXPECT_EQ(names[1], "driver-2023-11-14T22-13-20.004.log.gz");
  EXPECT_EQ(Gunzip(Logs() + "/" + names[1]), "record-4\n");
  EXPECT_EQ(dir_.Read("logs/driver.log"), "record-5\n");
}

TEST_F(RotatingFileSinkTest, DeletesBackupsOlderThanMaxAge) {
  dir_.Write("logs/driver-2023-11-01T00-00-00.000.log.gz", "old");
  dir_.Write("logs/driver-2023-11-13T00-00-00.000.log", "recent");
  dir_.Write("logs/other-2023-11-01T00-00-00.000.log", "not ours");
  // Seven days before the fixture's clock is 7 November, so the backup of the 1st goes and that of
  // the 13th stays. The files were written just now, so the age has to come from the name.
  auto sink = Make(10, 0, 7);
  // Exactly 10 bytes with the line break, which still fits; the next record forces the rotation.
  Log(*sink, "123456789");
  Log(*sink, "rotate");
  sink->WaitIdle();
  auto names = Names(Logs());
  EXPECT_EQ(std::count(names.begin(), names.end(), "driver-2023-11-01T00-00-00.000.log.gz"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "driver-2023-11-13T00-00-00.000.log.gz"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "other-2023-11-01T00-00-00.000.log"), 1);
}

TEST_F(RotatingFileSinkTest, AppendsToAnExistingFileAndDropsOversizedRecords) {
  dir_.Write("logs/driver.log", "earlier\n");
  auto sink = Make(20, 0, 0);
  Log(*sink, std::string(40, 'x'));  // larger than the file may ever be
  // 8 bytes already there plus 6 stay under 20, so no backup appears, and the dropped record
  // caused no rotation either.
  Log(*sink, "later");
  sink->WaitIdle();
  EXPECT_EQ(dir_.Read("logs/driver.log"), "earlier\nlater\n");
  EXPECT_EQ(Names(Logs()).size(), 1u);
}

// Only the sink's own file is ever moved aside: a directory under the log file's name keeps
// its name and its content, and nothing is written.
TEST_F(RotatingFileSinkTest, NeverRenamesWhatIsNotItsOwnFile) {
  dir_.Write("logs/driver.log/keep.txt", "mine");
  auto sink = Make(20, 0, 0);
  Log(*sink, "line");
  // 5 and 16 bytes make 21, one over the limit, which would call for a rotation if the sink had a
  // file.
  Log(*sink, std::string(15, 'y'));
  sink->WaitIdle();
  EXPECT_EQ(Names(Logs()), std::vector<std::string>{"driver.log"});
  EXPECT_EQ(dir_.Read("logs/driver.log/keep.txt"), "mine");
}

}  // namespace
}  // namespace logger
