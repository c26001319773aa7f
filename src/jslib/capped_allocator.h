#pragma once
// Array buffer memory of one engine instance, with a ceiling of its own and the process's script
// memory budget: an allocation past either fails, which the script sees as a RangeError,
// instead of the process running out of memory.

#include <v8.h>

#include <atomic>
#include <cstddef>
#include <memory>

namespace jslib::detail {

struct Instance;

class CappedAllocator : public v8::ArrayBuffer::Allocator {
 public:
  // Charged to `instance` in the process's budget as well; it owns this allocator.
  CappedAllocator(std::size_t cap, Instance& instance);
  ~CappedAllocator() override;
  void* Allocate(std::size_t length) override;
  void* AllocateUninitialized(std::size_t length) override;
  void Free(void* data, std::size_t length) override;
  // Whether `length` more bytes would fit now.
  bool Fits(std::size_t length) const;

 private:
  bool Charge(std::size_t length);
  void Uncharge(std::size_t length);
  std::unique_ptr<v8::ArrayBuffer::Allocator> base_;
  const std::size_t cap_;
  Instance& instance_;
  std::atomic<std::size_t> used_{0};
};

// Array buffer memory that the driver's own code makes (a payload handed to a script, the
// encoder's buffers): outside the ceilings, because the engine ends the process when an
// embedder's buffer cannot be made. Zero-filled.
std::unique_ptr<v8::BackingStore> NativeStore(std::size_t length);

}  // namespace jslib::detail
