#include "sdk/conn/mq/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "logger/logger.h"
#include "strfmt/printf.h"
#include "utils/fd_io.h"

namespace sdk::conn::mq {
namespace {

constexpr char kMagic[8] = {'M', 'Q', 'S', 'P', 'O', 'O', 'L', '1'};
constexpr std::uint64_t kHeader = sizeof kMagic;
constexpr std::uint32_t kMaxRecord = 64u << 20;  // a body larger than this is damage
constexpr const char* kCursor = "cursor";
constexpr const char* kLock = "lock";
constexpr const char* kDeadLetter = "deadletter";

bool IsSegmentName(const std::string& name) {
  return name.size() == 24 && name.compare(20, 4, ".seg") == 0 &&
         name.find_first_not_of("0123456789") == 20;
}

std::uint32_t Crc(const void* data, size_t n) {
  return static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), static_cast<const Bytef*>(data), static_cast<uInt>(n)));
}

void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint64_t Get(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

errors::Error SysError(const char* what, const std::string& path) {
  return errors::Errorf("spool: %s %s: %s", what, path, std::strerror(errno));
}

// Body: the count of parts (1 byte), each part as a 2-byte length and its bytes, then the
// payload.
bool Decode(const std::string& body, SpooledRecord& out) {
  if (body.empty()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const size_t count = p[0];
  size_t at = 1;
  out.parts.clear();
  for (size_t i = 0; i < count; ++i) {
    if (at + 2 > body.size()) return false;
    const size_t len = Get(p + at, 2);
    at += 2;
    if (at + len > body.size()) return false;
    out.parts.emplace_back(body, at, len);
    at += len;
  }
  out.payload.assign(body, at, std::string::npos);
  return true;
}

// The body of the record at `off` of a file of `size` bytes; false when it is damaged: its
// length must fit in what the file holds (checked before anything is allocated for it) and its
// checksum must hold.
bool ReadRecord(int fd, std::uint64_t off, std::uint64_t size, std::string& body) {
  unsigned char head[8];
  if (off + 8 > size || !utils::ReadAllAt(fd, off, reinterpret_cast<char*>(head), 8)) {
    return false;
  }
  const std::uint64_t len = Get(head, 4);
  if (len == 0 || len > kMaxRecord || off + 8 + len > size) return false;
  body.resize(len);
  return utils::ReadAllAt(fd, off + 8, body.data(), body.size()) &&
         Crc(body.data(), body.size()) == static_cast<std::uint32_t>(Get(head + 4, 4));
}

// A whole record: length, checksum, body.
errors::Result<std::string> EncodeRecord(const std::vector<std::string>& parts,
                                         std::string_view payload) {
  if (parts.size() > 255) return errors::New("spool: too many address parts");
  std::string record(8, '\0');
  record.push_back(static_cast<char>(parts.size()));
  for (const auto& part : parts) {
    if (part.size() > 0xffff) return errors::New("spool: address part too long");
    record.push_back(static_cast<char>(part.size() & 0xff));
    record.push_back(static_cast<char>(part.size() >> 8));
    record += part;
  }
  record.append(payload);
  const size_t len = record.size() - 8;
  if (len > kMaxRecord) return errors::Errorf("spool: a record of %d bytes does not fit", len);
  std::string head;
  Put32(head, static_cast<std::uint32_t>(len));
  Put32(head, Crc(record.data() + 8, len));
  record.replace(0, 8, head);
  return record;
}

}  // namespace

Spool::Spool(Options options) : options_(std::move(options)) {}

Spool::~Spool() {
  std::lock_guard lock(mu_);
  CloseWriter();
  if (reader_ >= 0) ::close(reader_);
  if (dead_letter_ >= 0) ::close(dead_letter_);
  if (lock_ >= 0) ::close(lock_);  // releases the directory
}

namespace {

// Never among files that are not ours: a wrong setting (or a link to /etc) must not write there.
errors::Error CheckOwnership(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return SysError("opendir", dir);
  bool ours = false;
  std::string foreign;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == std::string(kCursor) + ".tmp") continue;
    if (name == kLock || name == kCursor || name == kDeadLetter || IsSegmentName(name)) {
      ours = true;
    } else if (foreign.empty()) {
      foreign = name;
    }
  }
  ::closedir(d);
  if (!ours && !foreign.empty()) {
    return errors::Errorf("spool: %s is not empty and holds no spool (it has %s): not used", dir,
                          foreign);
  }
  return errors::Error();
}

}  // namespace

errors::Result<std::string> Spool::Check(const Options& options) {
  if (options.dir.empty()) return errors::New("spool: no directory");
  struct stat st {};
  if (::stat(options.dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return SysError("stat", options.dir);
    // Open makes it (one level): its parent must be there and writable.
    const std::string parent = std::filesystem::path(options.dir).parent_path().string();
    const std::string where = parent.empty() ? "." : parent;
    if (::access(where.c_str(), W_OK | X_OK) != 0) return SysError("mkdir", options.dir);
    return strfmt::Sprintf("%s 不存在, 启动时创建", options.dir);
  }
  if (!S_ISDIR(st.st_mode)) return errors::Errorf("spool: %s is not a directory", options.dir);
  if (::access(options.dir.c_str(), R_OK | W_OK | X_OK) != 0) {
    return SysError("open", options.dir);
  }
  if (auto err = CheckOwnership(options.dir)) return err;
  // Whether another process holds it, without taking it: a shared lock is refused too.
  const std::string lock = options.dir + "/" + kLock;
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    if (held) return strfmt::Sprintf("%s 正被另一进程使用(运行中的驱动?)", options.dir);
  }
  return strfmt::Sprintf("%s 可用", options.dir);
}

errors::Result<std::unique_ptr<Spool>> Spool::Open(Options options) {
  if (options.dir.empty()) return errors::New("spool: no directory");
  if (options.segment_bytes == 0) {
    options.segment_bytes = std::clamp<std::uint64_t>(
        options.max_bytes / 8, std::uint64_t{64} << 10, std::uint64_t{64} << 20);
  }
  if (::mkdir(options.dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return SysError("mkdir", options.dir);
  }
  struct stat st {};
  if (::stat(options.dir.c_str(), &st) != 0) return SysError("stat", options.dir);
  if (!S_ISDIR(st.st_mode)) return errors::Errorf("spool: %s is not a directory", options.dir);
  if (auto err = CheckOwnership(options.dir)) return err;
  std::unique_ptr<Spool> spool(new Spool(std::move(options)));
  if (auto err = spool->Lock()) return err;
  if (auto err = spool->Load()) return err;
  return spool;
}

errors::Error Spool::Lock() {
  const std::string path = options_.dir + "/" + kLock;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SysError("open", path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    char pid[32] = {};
    const ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
    ::close(fd);
    std::string holder = n > 0 ? std::string(pid, static_cast<size_t>(n)) : std::string("?");
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    if (err == EWOULDBLOCK) {
      return errors::Errorf("spool: %s is in use by another process (pid %s)", options_.dir,
                            holder);
    }
    errno = err;
    return SysError("lock", path);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || !utils::WriteAll(fd, pid.data(), pid.size())) {
    auto err = SysError("write", path);
    ::close(fd);
    return err;
  }
  lock_ = fd;
  return errors::Error();
}

std::string Spool::PathOf(std::uint64_t seq) const {
  char name[32];
  std::snprintf(name, sizeof name, "%020llu.seg", static_cast<unsigned long long>(seq));
  return options_.dir + "/" + name;
}

Spool::Segment Spool::Scan(std::uint64_t seq, std::uint64_t from, bool* boundary) const {
  Segment s{seq, kHeader, 0};
  *boundary = from <= kHeader;
  const std::string path = PathOf(seq);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logger::Warnf("spool: open %s: %s, its records are skipped", path, std::strerror(errno));
    return s;
  }
  struct stat st {};
  ::fstat(fd, &st);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  char magic[kHeader];
  if (!utils::ReadAllAt(fd, 0, magic, kHeader) || std::memcmp(magic, kMagic, kHeader) != 0) {
    logger::Warnf("spool: %s is not a spool segment, its %d bytes are skipped", path, size);
    ::close(fd);
    return s;
  }
  std::string body;
  while (s.end < size) {
    const bool ok = ReadRecord(fd, s.end, size, body);
    SpooledRecord probe;
    if (!ok || !Decode(body, probe)) {
      s.damaged = true;
      logger::Warnf(
          "spool: %s: damaged record at byte %d, the rest of the segment (%d bytes) "
          "is skipped",
          path, s.end, size - s.end);
      break;
    }
    if (s.end == from) *boundary = true;
    if (s.end >= from) ++s.records;
    s.end += 8 + body.size();
  }
  if (s.end == from) *boundary = true;
  ::close(fd);
  return s;
}

errors::Error Spool::Load() {
  std::vector<std::uint64_t> seqs;
  DIR* d = ::opendir(options_.dir.c_str());
  if (d == nullptr) return SysError("opendir", options_.dir);
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!IsSegmentName(name)) continue;
    seqs.push_back(std::stoull(name.substr(0, 20)));
  }
  ::closedir(d);
  std::sort(seqs.begin(), seqs.end());

  // The read position, when it survived.
  std::uint64_t cursor_seq = 0;
  std::uint64_t cursor_off = 0;
  const std::string cursor = options_.dir + "/" + kCursor;
  if (const int fd = ::open(cursor.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    unsigned char raw[20];
    const bool read = utils::ReadAllAt(fd, 0, reinterpret_cast<char*>(raw), sizeof raw);
    ::close(fd);
    if (read && Crc(raw, 16) == static_cast<std::uint32_t>(Get(raw + 16, 4))) {
      cursor_seq = Get(raw, 8);
      cursor_off = Get(raw + 8, 8);
    } else {
      logger::Warnf("spool: %s is damaged, reading again from the oldest segment", cursor);
    }
  }
  for (const std::uint64_t seq : seqs) {
    if (seq < cursor_seq) {
      // Read to its end before the process stopped, not yet deleted.
      ::unlink(PathOf(seq).c_str());
      continue;
    }
    bool boundary = true;
    const std::uint64_t from = seq == cursor_seq ? cursor_off : 0;
    Segment s = Scan(seq, from, &boundary);
    if (seq == cursor_seq) {
      if (!boundary) {
        logger::Warnf(
            "spool: the read position %d of %s is not a record's start, reading the "
            "segment again from its start",
            cursor_off, PathOf(seq));
        s = Scan(seq, 0, &boundary);
      } else {
        read_seq_ = seq;
        read_off_ = std::max(cursor_off, kHeader);
      }
    }
    if (s.damaged) ++skipped_;
    segments_.push_back(s);
    pending_ += s.records;
    bytes_ += s.end;
    next_seq_ = seq + 1;
  }
  // Segments with nothing left to read (read to their end, or nothing readable) go now.
  for (auto it = segments_.begin(); it != segments_.end();) {
    if (it->records != 0) {
      ++it;
      continue;
    }
    ::unlink(PathOf(it->seq).c_str());
    bytes_ -= it->end;
    if (read_seq_ == it->seq) read_seq_ = 0;
    it = segments_.erase(it);
  }
  if (pending_ > 0) {
    logger::Infof("spool: %d records in %s waiting to be published", pending_, options_.dir);
  }
  return errors::Error();
}

Spool::Segment* Spool::Find(std::uint64_t seq) {
  for (auto& s : segments_) {
    if (s.seq == seq) return &s;
  }
  return nullptr;
}

errors::Error Spool::StartSegment() {
  const std::uint64_t seq = next_seq_++;
  const std::string path = PathOf(seq);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("create", path);
  if (!utils::WriteAll(fd, kMagic, kHeader)) {
    auto err = SysError("write", path);
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  }
  writer_ = fd;
  segments_.push_back(Segment{seq, kHeader, 0});
  bytes_ += kHeader;
  return errors::Error();
}

void Spool::CloseWriter() {
  if (writer_ < 0) return;
  ::fdatasync(writer_);
  ::close(writer_);
  writer_ = -1;
  dirty_ = false;
}

void Spool::RemoveSegment(std::uint64_t seq) {
  if (reader_ >= 0 && reader_seq_ == seq) {
    ::close(reader_);
    reader_ = -1;
  }
  ::unlink(PathOf(seq).c_str());
}

void Spool::DropOldest() {
  const Segment s = segments_.front();
  if (writer_ >= 0 && segments_.size() == 1) CloseWriter();
  segments_.pop_front();
  RemoveSegment(s.seq);
  dropped_ += s.records;
  pending_ -= s.records;
  bytes_ -= s.end;
  if (read_seq_ == s.seq) read_seq_ = 0;
  logger::Warnf("spool: %s is full (%d bytes), dropped the oldest %d records", options_.dir,
                options_.max_bytes, s.records);
  (void)SaveCursor();
}

errors::Error Spool::Append(const std::vector<std::string>& parts, std::string_view payload) {
  auto encoded = EncodeRecord(parts, payload);
  std::lock_guard lock(mu_);
  // A record not kept is a dropped one, whatever the reason: the count tells the operator.
  if (!encoded.ok()) {
    ++dropped_;
    return encoded.error();
  }
  const std::string& record = *encoded;
  if (record.size() + kHeader > options_.max_bytes) {
    ++dropped_;
    return errors::Errorf("spool: a record of %d bytes does not fit", record.size());
  }
  while (bytes_ + record.size() + (writer_ < 0 ? kHeader : 0) > options_.max_bytes &&
         !segments_.empty()) {
    DropOldest();
  }
  if (writer_ < 0) {
    if (auto err = StartSegment()) {
      ++dropped_;
      return err;
    }
  }
  Segment& s = segments_.back();
  if (!utils::WriteAll(writer_, record.data(), record.size())) {
    auto err = SysError("write", PathOf(s.seq));
    // Whatever part was written is not a record: cut it off, or leave it for the next start to
    // skip, and write on in a fresh segment.
    (void)::ftruncate(writer_, static_cast<off_t>(s.end));
    CloseWriter();
    ++dropped_;
    return err;
  }
  s.end += record.size();
  ++s.records;
  ++pending_;
  bytes_ += record.size();
  dirty_ = true;
  if (s.end >= options_.segment_bytes) CloseWriter();
  return errors::Error();
}

errors::Error Spool::DeadLetter(const SpooledRecord& r) {
  auto encoded = EncodeRecord(r.parts, r.payload);
  if (!encoded.ok()) return encoded.error();
  std::lock_guard lock(mu_);
  ++dead_letters_;
  const std::string path = options_.dir + "/" + kDeadLetter;
  if (dead_letter_ < 0) {
    dead_letter_ =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (dead_letter_ < 0) return SysError("open", path);
  }
  struct stat st {};
  if (::fstat(dead_letter_, &st) != 0) return SysError("stat", path);
  // Bounded like the spool: past its size the record is counted and logged, not kept.
  if (static_cast<std::uint64_t>(st.st_size) + encoded->size() > options_.max_bytes) {
    return errors::Errorf("spool: %s is full (%d bytes)", path, st.st_size);
  }
  if (st.st_size == 0 && !utils::WriteAll(dead_letter_, kMagic, kHeader)) {
    return SysError("write", path);
  }
  if (!utils::WriteAll(dead_letter_, encoded->data(), encoded->size())) {
    return SysError("write", path);
  }
  ::fdatasync(dead_letter_);
  return errors::Error();
}

bool Spool::ReadAt(std::uint64_t seq, std::uint64_t off, std::string& body) {
  if (reader_ < 0 || reader_seq_ != seq) {
    if (reader_ >= 0) ::close(reader_);
    reader_ = ::open(PathOf(seq).c_str(), O_RDONLY | O_CLOEXEC);
    if (reader_ < 0) return false;
    reader_seq_ = seq;
    reader_size_ = 0;
  }
  // The file may have been cut short or overwritten since it was scanned, or grown (the segment
  // being written): its size is asked again only when a record does not fit in the one known.
  // A file cut short since then fails the read itself.
  if (ReadRecord(reader_, off, reader_size_, body)) return true;
  struct stat st {};
  if (::fstat(reader_, &st) != 0) return false;
  reader_size_ = static_cast<std::uint64_t>(st.st_size);
  return ReadRecord(reader_, off, reader_size_, body);
}

void Spool::SkipDamaged(size_t i, std::uint64_t off, std::uint64_t peeked) {
  Segment& s = segments_[i];
  const std::uint64_t lost = s.records > peeked ? s.records - peeked : 0;
  logger::Warnf(
      "spool: %s: damaged record at byte %d, the rest of the segment (%d records) is skipped",
      PathOf(s.seq), off, lost);
  skipped_ += lost;
  pending_ -= lost;
  s.records = peeked;
  if (s.end > off) {
    bytes_ -= s.end - off;
    s.end = off;
  }
  s.damaged = true;
  // Never write after a damaged tail.
  if (writer_ >= 0 && i + 1 == segments_.size()) CloseWriter();
}

errors::Result<std::vector<SpooledRecord>> Spool::Peek(size_t max) {
  std::lock_guard lock(mu_);
  peeked_.clear();
  std::vector<SpooledRecord> out;
  if (segments_.empty()) return out;
  size_t i = 0;
  std::uint64_t off = kHeader;
  if (read_seq_ != 0) {
    while (i < segments_.size() && segments_[i].seq != read_seq_) ++i;
    if (i == segments_.size()) {
      i = 0;
    } else {
      off = read_off_;
    }
  }
  std::string body;
  std::uint64_t from_this = 0;  // records of segment i read by this call
  while (out.size() < max) {
    const Segment& s = segments_[i];
    if (off >= s.end) {
      if (i + 1 == segments_.size()) break;
      ++i;
      off = kHeader;
      from_this = 0;
      continue;
    }
    SpooledRecord r;
    if (!ReadAt(s.seq, off, body) || !Decode(body, r)) {
      SkipDamaged(i, off, from_this);
      continue;  // s.end is now off: on to the next segment
    }
    out.push_back(std::move(r));
    off += 8 + body.size();
    peeked_.emplace_back(s.seq, off);
    ++from_this;
  }
  return out;
}

errors::Error Spool::Commit(size_t n) {
  std::lock_guard lock(mu_);
  n = std::min(n, peeked_.size());
  if (n == 0) return errors::Error();
  for (size_t k = 0; k < n; ++k) {
    if (Segment* s = Find(peeked_[k].first); s != nullptr && s->records > 0) {
      --s->records;
      --pending_;
    }
  }
  read_seq_ = peeked_[n - 1].first;
  read_off_ = peeked_[n - 1].second;
  peeked_.clear();
  // Segments read to their end go, unless still being written.
  while (!segments_.empty()) {
    const Segment& front = segments_.front();
    const bool active = writer_ >= 0 && segments_.size() == 1;
    const bool done = front.seq < read_seq_ || (front.seq == read_seq_ && read_off_ >= front.end);
    if (!done || active) break;
    bytes_ -= front.end;
    RemoveSegment(front.seq);
    const std::uint64_t seq = front.seq;
    segments_.pop_front();
    if (seq == read_seq_) read_seq_ = 0;
  }
  return SaveCursor();
}

errors::Error Spool::SaveCursor() {
  std::string raw;
  Put64(raw, read_seq_);
  Put64(raw, read_off_);
  Put32(raw, Crc(raw.data(), raw.size()));
  const std::string path = options_.dir + "/" + kCursor;
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("create", tmp);
  const bool ok = utils::WriteAll(fd, raw.data(), raw.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) return SysError("write", path);
  return errors::Error();
}

void Spool::Sync() {
  std::lock_guard lock(mu_);
  if (writer_ >= 0 && dirty_) {
    ::fdatasync(writer_);
    dirty_ = false;
  }
}

std::uint64_t Spool::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

std::uint64_t Spool::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::uint64_t Spool::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::uint64_t Spool::skipped() const {
  std::lock_guard lock(mu_);
  return skipped_;
}

std::uint64_t Spool::dead_letters() const {
  std::lock_guard lock(mu_);
  return dead_letters_;
}

}  // namespace sdk::conn::mq
