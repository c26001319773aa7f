#pragma once
// A log file that rotates by size. When a record would take the file past `max_bytes`, the
// file is renamed to <name>-<UTC time><ext> (time as 2006-01-02T15-04-05.000) and a new one is
// started. A background thread then gzips rotated files, keeps at most `max_backups` of them
// (0: all) and deletes those older than `max_age_days` (0: no age limit). A record larger than
// `max_bytes` is dropped. Writes are unbuffered: what was logged is in the file.

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace logger {

class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Options {
    std::string filename;
    std::uint64_t max_bytes = 100ull * 1024 * 1024;
    std::uint64_t max_backups = 0;
    std::int64_t max_age_days = 0;
    bool compress = true;
    // Current time; tests move it.
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  };

  explicit RotatingFileSink(Options options);
  ~RotatingFileSink() override;
  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

  // Waits until the background thread has finished the work queued so far (for tests).
  void WaitIdle();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  bool OpenExistingOrNew(std::uint64_t write_len);
  bool OpenNew();
  bool Rotate();
  std::string BackupName(std::chrono::system_clock::time_point t) const;
  void Mill();  // compress and clean up rotated files
  void MillLoop();

  Options opts_;
  std::string dir_, prefix_, ext_;
  int fd_ = -1;                                          // guarded by the sink's mutex
  std::uint64_t size_ = 0;                               // guarded by the sink's mutex
  std::chrono::system_clock::time_point last_backup_{};  // guarded by the sink's mutex

  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  bool mill_pending_ = false;  // guarded by mill_mu_
  bool mill_busy_ = false;     // guarded by mill_mu_
  bool stopping_ = false;      // guarded by mill_mu_
  std::thread mill_thread_;
};

}  // namespace logger
