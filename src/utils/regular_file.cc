/*
 * Opens, checks and reads through one descriptor, so the file found to be regular is the very file
 * that is read, and a failed step comes back as an error naming the path.
 */
#include "utils/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace utils {

errors::Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would block here, before fstat could
  // refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errors::Errorf("open %s: %s", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errors::Errorf("open %s: not a regular file", path);
  }
  std::string text;
  text.reserve(static_cast<size_t>(std::min<off_t>(st.st_size, static_cast<off_t>(limit))));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      return errors::Errorf("read %s: %s", path, std::strerror(saved));
    }
    if (n == 0) break;
    // Tested before the append, so text never outgrows limit; st_size only sized the reserve.
    if (text.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return errors::Errorf("read %s: larger than %d MiB", path, limit >> 20);
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace utils
