/*
 * Gathers figures about the running process from /proc and getrlimit and writes them into the
 * exposition it is given. ReadStat fills one Stat, which supplies five of the series, and they
 * appear only when the whole line could be read. OpenFds and the descriptor limit are handled
 * apart, so a failure in one source leaves the others in place. The boot time alone is kept
 * between calls; the rest is read afresh.
 */
#include "sdk/metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace sdk::metrics {
namespace {

struct Stat {
  double cpu_seconds = 0;
  double start_seconds = 0;  // since the boot
  std::int64_t threads = 0;
  std::int64_t virtual_bytes = 0;
  std::int64_t resident_bytes = 0;
  bool ok = false;
};

// Walks the fields by number and leaves at field 24, the last one needed. Only that point sets ok,
// so a line that ends early is reported as failed even if earlier fields were filled.
Stat ReadStat() {
  Stat s;
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return s;
  // The command name may hold spaces and parentheses: fields are counted after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream fields(line.substr(close + 1));
  std::string f;
  // The kernel gives CPU and start times in clock ticks: at 100 ticks a second, a value of 250 is
  // 2.5 seconds.
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  // Field 3 (state) is the first after the name.
  for (int n = 3; fields >> f; ++n) {
    switch (n) {
      // User and system time arrive as two fields and are added into one total.
      case 14:
      case 15:
        s.cpu_seconds += std::strtod(f.c_str(), nullptr) / static_cast<double>(ticks);
        break;
      case 20:
        s.threads = std::strtoll(f.c_str(), nullptr, 10);
        break;
      case 22:
        s.start_seconds = std::strtod(f.c_str(), nullptr) / static_cast<double>(ticks);
        break;
      case 23:
        s.virtual_bytes = std::strtoll(f.c_str(), nullptr, 10);
        break;
      case 24:
        // Resident size is counted in pages, unlike field 23, which is already in bytes: 1000
        // pages of 4096 bytes give 4096000.
        s.resident_bytes = std::strtoll(f.c_str(), nullptr, 10) * page;
        s.ok = true;
        return s;
      default:
        break;
    }
  }
  return s;
}

double BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 can match only at the start of the line, and 6 skips the
    // "btime " prefix.
    if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

std::int64_t OpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  // Listing the directory needs a descriptor of its own, which shows up among the entries. It is
  // left out so that the probe does not count itself.
  const int own = ::dirfd(d);
  std::int64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == own) continue;
    ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

void WriteProcessMetrics(Exposition& out) {
  const Stat s = ReadStat();
  if (s.ok) {
    out.Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
               "counter");
    out.Sample("process_cpu_seconds_total", {}, s.cpu_seconds);
    out.Family("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge");
    out.Sample("process_resident_memory_bytes", {}, s.resident_bytes);
    out.Family("process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge");
    out.Sample("process_virtual_memory_bytes", {}, s.virtual_bytes);
    // Read on the first successful pass and then kept, so later scrapes add the start offset to
    // the same base.
    static const double boot = BootTime();
    out.Family("process_start_time_seconds",
               "Start time of the process since unix epoch in seconds.", "gauge");
    out.Sample("process_start_time_seconds", {}, boot + s.start_seconds);
    out.Family("process_threads", "Number of OS threads in the process.", "gauge");
    out.Sample("process_threads", {}, s.threads);
  }
  if (const std::int64_t fds = OpenFds(); fds >= 0) {
    out.Family("process_open_fds", "Number of open file descriptors.", "gauge");
    out.Sample("process_open_fds", {}, fds);
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.Family("process_max_fds", "Maximum number of open file descriptors.", "gauge");
    // The soft limit is the one in force when the process opens a descriptor.
    out.Sample("process_max_fds", {}, static_cast<std::int64_t>(limit.rlim_cur));
  }
}

}  // namespace sdk::metrics
