#pragma once
// The on-disk spool of publishes the bus could not take: append-only segment files in one
// directory, read back in order from a persisted position.
//
// Files: "<sequence>.seg" (20 digits) holds an 8-byte header "MQSPOOL1" and then records, each
// a 4-byte length, a 4-byte CRC-32 of the body, and the body (the address parts, then the
// payload); integers little-endian. "cursor" holds the read position (segment, offset, CRC-32),
// replaced whole by rename.
//
// Durability: an append is written to its file at once, so a crash of the process loses no
// accepted record; the data reach the disk at Sync (the owner calls it every second), when a
// segment is full, and at Close, so a power loss can take up to the last second. The read
// position is persisted after every committed batch: after a crash the batch in flight is read
// again (at most one batch duplicated, nothing lost).
//
// Damage: a record whose length or checksum does not hold, or that runs past the end of its
// file, ends its segment: the rest of that segment is skipped with a warning, whether found at
// start or while reading (a file truncated or overwritten under a running process). A length is
// checked against what the file holds before anything is allocated for it. Skipped records are
// counted (at start, where the damaged tail cannot be read, one per damaged tail). Writing always
// goes to a fresh segment, never after a damaged tail. A lost or damaged cursor restarts from the
// oldest segment (duplicates, no loss).
//
// Dead letters: a record the bus refuses for good (too large, a refused topic) is appended to
// "deadletter" in the directory, in the segment format, for an operator to look at.
//
// Ownership: a process holds the directory through an advisory lock on "lock" (which names its
// pid); a second spool on the same directory is refused, naming the holder. A directory that is
// not empty and holds no spool is refused, so a wrong setting never writes among other files.
//
// Size: at most `max_bytes` of segments; past that the oldest segments are dropped whole, and
// their records counted as dropped. A record that cannot be written (a full file system, an
// I/O error) is dropped too, and counted the same way.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace sdk::conn::mq {

struct SpooledRecord {
  std::vector<std::string> parts;
  std::string payload;
};

class Spool {
 public:
  struct Options {
    std::string dir;
    std::uint64_t max_bytes = std::uint64_t{1} << 30;
    // A segment is closed at this size; 0: max_bytes / 8, between 64 KiB and 64 MiB.
    std::uint64_t segment_bytes = 0;
  };
  static errors::Result<std::unique_ptr<Spool>> Open(Options options);
  // What Open would refuse, found without creating, locking or writing anything; otherwise a
  // note on the directory's state (to be made, free, held by another process).
  static errors::Result<std::string> Check(const Options& options);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  errors::Error Append(const std::vector<std::string>& parts, std::string_view payload);
  // Up to `max` records from the read position, left in place until Commit.
  errors::Result<std::vector<SpooledRecord>> Peek(size_t max);
  // The first `n` records of the last Peek are delivered: the position moves past them and is
  // persisted; segments read to their end are deleted.
  errors::Error Commit(size_t n);
  // Flushes the segment being written to the disk.
  void Sync();

  std::uint64_t pending() const;  // records not yet committed
  std::uint64_t bytes() const;    // size of the segments on disk
  std::uint64_t dropped() const;  // records dropped: the size cap, or not writable
  std::uint64_t skipped() const;  // records skipped as damaged
  std::uint64_t dead_letters() const;
  // Sets a record aside in the dead-letter file.
  errors::Error DeadLetter(const SpooledRecord& record);
  const std::string& dir() const { return options_.dir; }

 private:
  struct Segment {
    std::uint64_t seq = 0;
    std::uint64_t end = 0;      // bytes of valid records (with the header)
    std::uint64_t records = 0;  // valid records not yet committed
    bool damaged = false;       // found with a damaged tail
  };
  explicit Spool(Options options);
  errors::Error Load();
  std::string PathOf(std::uint64_t seq) const;
  // The valid end of a segment file and the records that start at or after `from`; `boundary`
  // tells whether `from` is where a record starts (or the valid end).
  Segment Scan(std::uint64_t seq, std::uint64_t from, bool* boundary) const;
  errors::Error StartSegment();
  void CloseWriter();
  void DropOldest();
  errors::Error SaveCursor();
  void RemoveSegment(std::uint64_t seq);

  Segment* Find(std::uint64_t seq);
  // The body of the record at `off`; false when it is damaged (or the file is gone).
  bool ReadAt(std::uint64_t seq, std::uint64_t off, std::string& body);
  // The rest of segment `i` from `off` is damage: skipped and counted; `peeked` records of it
  // were already read by this Peek.
  void SkipDamaged(size_t i, std::uint64_t off, std::uint64_t peeked);
  errors::Error Lock();

  const Options options_;
  mutable std::mutex mu_;
  std::deque<Segment> segments_;  // oldest first; the last is being written when writer_ >= 0
  int writer_ = -1;               // descriptor of the segment being written
  bool dirty_ = false;            // written since the last Sync
  std::uint64_t next_seq_ = 1;    // of the next segment made
  // The read position: segment and offset in it; segment 0 = the start of the oldest one.
  std::uint64_t read_seq_ = 0;
  std::uint64_t read_off_ = 0;
  int reader_ = -1;  // descriptor of the segment being read
  std::uint64_t reader_seq_ = 0;
  std::uint64_t reader_size_ = 0;  // the reader's file size when last asked
  std::uint64_t pending_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t skipped_ = 0;
  std::uint64_t dead_letters_ = 0;
  int lock_ = -1;         // descriptor holding the directory's lock
  int dead_letter_ = -1;  // descriptor of the dead-letter file, opened on first use
  // The last Peek: where each record ended, so that Commit can move to any of them.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> peeked_;  // (segment, offset after)
};

}  // namespace sdk::conn::mq
