#pragma once
// Array buffer memory of one engine instance, with a ceiling: an allocation past it fails, which
// the script sees as a RangeError, instead of the process running out of memory.

#include <v8.h>

#include <atomic>
#include <cstddef>
#include <memory>

namespace jslib::detail {

class CappedAllocator : public v8::ArrayBuffer::Allocator {
 public:
  explicit CappedAllocator(std::size_t cap);
  ~CappedAllocator() override;
  void* Allocate(std::size_t length) override;
  void* AllocateUninitialized(std::size_t length) override;
  void Free(void* data, std::size_t length) override;
  // Whether `length` more bytes would fit now.
  bool Fits(std::size_t length) const;

 private:
  bool Charge(std::size_t length);
  std::unique_ptr<v8::ArrayBuffer::Allocator> base_;
  const std::size_t cap_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace jslib::detail
