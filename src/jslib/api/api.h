#pragma once
// The script object `apilib`.

#include <cstdint>

namespace jslib::api {

class Lib {
 public:
  // Blocks the calling thread (and so the VM) for `ms` milliseconds; zero or less returns at once.
  static void SleepMill(std::int64_t ms);
};

}  // namespace jslib::api
