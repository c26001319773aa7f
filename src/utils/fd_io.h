#pragma once
// Whole writes and positioned reads on a descriptor, retried through interruptions and short
// transfers.

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace utils {

// False on an error (errno says which).
inline bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// False on an error or when the file ends first.
inline bool ReadAllAt(int fd, std::uint64_t off, char* data, size_t n) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, data, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
    off += static_cast<std::uint64_t>(r);
  }
  return true;
}

}  // namespace utils
