// Built without run-time type information, as the engine's library is: the class derives from
// one of its types.
#include "jslib/capped_allocator.h"

#include <cstdlib>

#include "jslib/memory_budget.h"

namespace jslib::detail {

CappedAllocator::CappedAllocator(std::size_t cap, Instance& instance)
    : base_(v8::ArrayBuffer::Allocator::NewDefaultAllocator()), cap_(cap), instance_(instance) {}
CappedAllocator::~CappedAllocator() = default;

bool CappedAllocator::Charge(std::size_t length) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting from cap_ avoids the wrap that used + length could have: with a cap of 100 and
    // 70 used, 30 passes and 31 fails. A failed exchange reloads used, so the test runs again on
    // the new count.
    if (length > cap_ || used > cap_ - length) return false;
  } while (!used_.compare_exchange_weak(used, used + length, std::memory_order_relaxed));
  // The instance's own share is taken first and given back if the process budget refuses, so a
  // refusal leaves used_ unchanged.
  if (!MemoryBudget::Get().ChargeBuffers(instance_, length)) {
    used_.fetch_sub(length, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void CappedAllocator::Uncharge(std::size_t length) {
  used_.fetch_sub(length, std::memory_order_relaxed);
  MemoryBudget::Get().FreeBuffers(instance_, length);
}

// Reserves nothing and does not ask the process budget, so an Allocate after a true answer can
// still fail.
bool CappedAllocator::Fits(std::size_t length) const {
  return length <= cap_ && used_.load(std::memory_order_relaxed) <= cap_ - length;
}

void* CappedAllocator::Allocate(std::size_t length) {
  if (!Charge(length)) return nullptr;
  void* p = base_->Allocate(length);
  // No Free follows a null result, so the charge is returned here.
  if (p == nullptr) Uncharge(length);
  return p;
}

void* CappedAllocator::AllocateUninitialized(std::size_t length) {
  if (!Charge(length)) return nullptr;
  void* p = base_->AllocateUninitialized(length);
  if (p == nullptr) Uncharge(length);
  return p;
}

// length must be the one charged at allocation, or both counts drift.
void CappedAllocator::Free(void* data, std::size_t length) {
  base_->Free(data, length);
  Uncharge(length);
}

std::unique_ptr<v8::BackingStore> NativeStore(std::size_t length) {
  // calloc may return null for zero bytes, which the next line would take for exhaustion.
  void* data = std::calloc(length == 0 ? 1 : length, 1);
  if (data == nullptr) std::abort();  // the machine itself is out of memory
  return v8::ArrayBuffer::NewBackingStore(
      data, length, [](void* p, std::size_t, void*) { std::free(p); }, nullptr);
}

}  // namespace jslib::detail
