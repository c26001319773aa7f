#pragma once
// Files named by configuration (the configuration itself, a start request's file, TLS
// certificates): read whole, but only when they are regular files of bounded size, so that a
// device, a pipe or a file that grows while read is refused, never read without end.

#include <cstddef>
#include <string>

#include "errors/error.h"

namespace utils {

// The whole of a regular file of at most `limit` bytes (a multiple of 1 MiB, as the error names
// it in MiB).
errors::Result<std::string> ReadRegularFile(const std::string& path, size_t limit);

}  // namespace utils
