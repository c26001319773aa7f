/*
 * Appends each formatted record to a descriptor and, still on the logging thread, renames a full
 * file and opens the next one. Compressing and deleting the renamed files is left to a background
 * thread, which a rotation wakes through `mill_pending_`. That thread keeps no list of backups:
 * each pass reads the directory again and takes a backup's age from its name alone. The names
 * built by BackupName must therefore stay readable by ParseBackupTime, or old files would never be
 * cleaned up.
 */
#include "logger/rotating_file_sink.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include "utils/fd_io.h"

namespace logger {
namespace fs = std::filesystem;

namespace {

// Shared by BackupName and ParseBackupTime. It stops at seconds; both handle the milliseconds
// themselves.
constexpr const char* kTimeFormat = "%Y-%m-%dT%H-%M-%S";

// Parses the time out of "<prefix><time><ext>[.gz]"; false when the name is not a backup.
bool ParseBackupTime(const std::string& name, const std::string& prefix, const std::string& ext,
                     std::chrono::system_clock::time_point* out, bool* compressed) {
  std::string rest;
  // Tested before the plain form: with an empty `ext`, a name ending in .gz would match that one
  // too. The 3 is the length of ".gz".
  if (name.size() > prefix.size() + ext.size() + 3 && name.ends_with(ext + ".gz")) {
    *compressed = true;
    rest = name.substr(0, name.size() - ext.size() - 3);
  } else if (name.ends_with(ext)) {
    *compressed = false;
    rest = name.substr(0, name.size() - ext.size());
  } else {
    return false;
  }
  if (!rest.starts_with(prefix)) return false;
  std::string stamp = rest.substr(prefix.size());  // 2006-01-02T15-04-05.000
  // 19 characters of date and time, the dot at index 19, then three digits at 20 to 22: 23 in all.
  if (stamp.size() != 23 || stamp[19] != '.') return false;
  std::tm tm{};
  const char* end = strptime(stamp.c_str(), kTimeFormat, &tm);
  if (end == nullptr || *end != '.') return false;
  int ms = 0;
  for (int i = 20; i < 23; ++i) {
    if (stamp[i] < '0' || stamp[i] > '9') return false;
    ms = ms * 10 + (stamp[i] - '0');
  }
  // The stamp is UTC, as gmtime_r wrote it; mktime would shift it by the local offset.
  std::time_t t = timegm(&tm);
  *out = std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(ms);
  return true;
}

// Compresses into a .tmp file and renames it, so `dst` never names a half-written archive. `src`
// is removed only after the rename; on failure it stays, and a later pass can try again.
bool GzipFile(const std::string& src, const std::string& dst) {
  std::string tmp = dst + ".tmp";
  FILE* in = std::fopen(src.c_str(), "rb");
  if (in == nullptr) return false;
  gzFile out = gzopen(tmp.c_str(), "wb");
  if (out == nullptr) {
    std::fclose(in);
    return false;
  }
  bool ok = true;
  char buf[64 * 1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  if (std::ferror(in)) ok = false;
  std::fclose(in);
  // gzclose writes out what zlib still buffers, so a full disk may show up only here.
  if (gzclose(out) != Z_OK) ok = false;
  std::error_code ec;
  if (ok) {
    fs::rename(tmp, dst, ec);
    ok = !ec;
  }
  if (!ok) {
    fs::remove(tmp, ec);
    return false;
  }
  struct stat st {};
  if (::stat(src.c_str(), &st) == 0) ::chmod(dst.c_str(), st.st_mode & 07777);
  fs::remove(src, ec);
  return true;
}

}  // namespace

// For "logs/app.log" this gives dir_ "logs", prefix_ "app-" and ext_ ".log". The thread starts
// last because Mill reads these fields. The log file itself is opened by the first record.
RotatingFileSink::RotatingFileSink(Options options) : opts_(std::move(options)) {
  fs::path p(opts_.filename);
  dir_ = p.parent_path().empty() ? std::string(".") : p.parent_path().string();
  ext_ = p.extension().string();
  prefix_ = p.stem().string() + "-";
  mill_thread_ = std::thread([this] { MillLoop(); });
}

// A pass already requested still runs before the join returns, since MillLoop looks at
// `mill_pending_` before it gives up.
RotatingFileSink::~RotatingFileSink() {
  {
    std::lock_guard lock(mill_mu_);
    stopping_ = true;
  }
  mill_cv_.notify_all();
  mill_thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  const std::uint64_t len = line.size();
  if (len > opts_.max_bytes) return;  // can never fit: dropped
  if (fd_ < 0) {
    if (!OpenExistingOrNew(len)) return;
  } else if (size_ + len > opts_.max_bytes) {
    if (!Rotate()) return;
  }
  if (utils::WriteAll(fd_, line.data(), line.size())) size_ += len;
}

// Continues a file left by an earlier run, taking its current length as size_. A file that cannot
// be opened for appending goes to OpenNew, which moves it aside.
bool RotatingFileSink::OpenExistingOrNew(std::uint64_t write_len) {
  struct stat st {};
  if (::stat(opts_.filename.c_str(), &st) != 0) return OpenNew();
  if (static_cast<std::uint64_t>(st.st_size) + write_len > opts_.max_bytes) return Rotate();
  int fd = ::open(opts_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return true;
}

std::string RotatingFileSink::BackupName(std::chrono::system_clock::time_point t) const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[40];
  size_t n = std::strftime(stamp, sizeof stamp, kTimeFormat, &tm);
  // 1500 ms after the epoch becomes 1970-01-01T00-00-01.500.
  std::snprintf(stamp + n, sizeof stamp - n, ".%03d", static_cast<int>(ms % 1000));
  return (fs::path(dir_) / (prefix_ + stamp + ext_)).string();
}

// Expects fd_ to be -1, as it overwrites it without closing. On failure fd_ stays -1, so that
// record is dropped and the next one tries again.
bool RotatingFileSink::OpenNew() {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  mode_t mode = 0600;
  struct stat st {};
  if (::lstat(opts_.filename.c_str(), &st) == 0) {
    // Only ever the sink's own file is moved aside: a directory or anything else found under
    // the name stays where it is, and nothing is logged to the file.
    if (!S_ISREG(st.st_mode)) return false;
    mode = st.st_mode & 07777;
    // Two rotations in one millisecond must not overwrite each other's backup.
    // Backup names must sort in rotation order even if the clock stalls or steps back.
    auto t = std::max(opts_.now(), last_backup_ + std::chrono::milliseconds(1));
    std::string backup = BackupName(t);
    // The .gz name is checked too, because compression frees the plain name while the backup still
    // exists.
    while (fs::exists(backup) || fs::exists(backup + ".gz")) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(t);
    }
    if (::rename(opts_.filename.c_str(), backup.c_str()) != 0) return false;
    last_backup_ = t;
  }
  // The umask can strip bits from `mode` at creation; the fchmod that follows restores the old
  // file's exact permissions.
  int fd = ::open(opts_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  ::fchmod(fd, mode);
  fd_ = fd;
  size_ = 0;
  return true;
}

bool RotatingFileSink::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!OpenNew()) return false;
  {
    std::lock_guard lock(mill_mu_);
    // A flag is enough, not a count: rotations that pile up are served by one pass, which lists
    // the whole directory.
    mill_pending_ = true;
  }
  mill_cv_.notify_all();
  return true;
}

void RotatingFileSink::MillLoop() {
  pthread_setname_np(pthread_self(), "log-rotate");
  std::unique_lock lock(mill_mu_);
  while (true) {
    mill_cv_.wait(lock, [&] { return mill_pending_ || stopping_; });
    if (!mill_pending_) return;  // stopping with nothing to do
    // Cleared before the pass, so that a rotation during Mill sets it again and gets a pass of its
    // own. The lock is released meanwhile, or logging threads would wait in Rotate for the
    // compression.
    mill_pending_ = false;
    mill_busy_ = true;
    lock.unlock();
    Mill();
    lock.lock();
    mill_busy_ = false;
    // Wakes WaitIdle, which sleeps on the same condition variable as this loop.
    mill_cv_.notify_all();
  }
}

void RotatingFileSink::WaitIdle() {
  std::unique_lock lock(mill_mu_);
  mill_cv_.wait(lock, [&] { return !mill_pending_ && !mill_busy_; });
}

void RotatingFileSink::Mill() {
  struct Backup {
    std::chrono::system_clock::time_point time;
    std::string path;
    bool compressed;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    Backup b;
    if (ParseBackupTime(entry.path().filename().string(), prefix_, ext_, &b.time, &b.compressed)) {
      b.path = entry.path().string();
      backups.push_back(std::move(b));
    }
  }
  // Newest first, so the count limit below drops the oldest.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<Backup> keep;
  std::vector<std::string> remove;
  if (opts_.max_backups > 0) {
    std::vector<std::string> seen;  // a backup and its .gz count once
    for (auto& b : backups) {
      std::string base = b.compressed ? b.path.substr(0, b.path.size() - 3) : b.path;
      bool counted = std::find(seen.begin(), seen.end(), base) != seen.end();
      if (!counted) seen.push_back(base);
      // With max_backups 2 and the files C, B, B.gz, A from newest to oldest, B.gz adds no new
      // base and is kept; A is the third base and is removed.
      if (seen.size() > opts_.max_backups) {
        remove.push_back(b.path);
      } else {
        keep.push_back(b);
      }
    }
  } else {
    keep = backups;
  }
  if (opts_.max_age_days > 0) {
    // Calls `now` without the sink's mutex, while a logging thread may be calling it in OpenNew,
    // so it must bear concurrent calls.
    auto cutoff = opts_.now() - std::chrono::hours(24) * opts_.max_age_days;
    std::vector<Backup> younger;
    for (auto& b : keep) {
      if (b.time < cutoff) {
        remove.push_back(b.path);
      } else {
        younger.push_back(b);
      }
    }
    keep.swap(younger);
  }
  // Deleting comes first, so no time is spent compressing files about to go.
  for (const auto& path : remove) fs::remove(path, ec);
  if (opts_.compress) {
    for (const auto& b : keep) {
      if (!b.compressed && !fs::exists(b.path + ".gz")) GzipFile(b.path, b.path + ".gz");
    }
  }
}

}  // namespace logger
