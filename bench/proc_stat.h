#pragma once
// What the load tests read of a process: CPU time, threads and memory, from /proc.

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace bench {

struct ProcStat {
  double cpu_seconds = 0;  // user + system
  long threads = 0;
  double rss_mib = 0;
  double hwm_mib = 0;
  double anon_mib = 0;  // private memory: RSS less the pages of mapped files (shared code)
};

inline ProcStat ReadProc(pid_t pid) {
  ProcStat s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  std::istringstream in(close == std::string::npos ? std::string() : line.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) s.threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) s.rss_mib = std::stod(line.substr(6)) / 1024.0;
    if (line.starts_with("VmHWM:")) s.hwm_mib = std::stod(line.substr(6)) / 1024.0;
    if (line.starts_with("RssAnon:")) s.anon_mib = std::stod(line.substr(8)) / 1024.0;
  }
  return s;
}

}  // namespace bench
