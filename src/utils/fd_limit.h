#pragma once
// The process's limit on open descriptors: every broker connection, listener connection and
// spool file takes one, and the usual soft limit of 1,024 is soon reached by a plant's tables.

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace utils {

struct OpenFilesLimit {
  rlim_t before = 0;  // the soft limit the process started with
  rlim_t now = 0;     // the soft limit in force
  rlim_t hard = 0;
};

// Raises the soft limit to the hard one.
inline OpenFilesLimit RaiseOpenFilesLimit() {
  OpenFilesLimit out;
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return out;
  out.before = out.now = r.rlim_cur;
  out.hard = r.rlim_max;
  if (r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &r) == 0) out.now = r.rlim_max;
  }
  return out;
}

// For a failure with `err`: the words an operator needs when the process ran out of
// descriptors (EMFILE) or the system did (ENFILE); empty for any other cause.
inline std::string DescriptorShortage(int err) {
  if (err == EMFILE) {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    return "too many open files: 进程打开的文件描述符已达上限 " + std::to_string(r.rlim_cur) +
           " (ulimit -n / LimitNOFILE)";
  }
  if (err == ENFILE) return "too many open files in system: 系统打开的文件描述符已达上限";
  return std::string();
}

}  // namespace utils
