/*
 * Keeps process-wide totals of engine heap and array buffer bytes, beside the same figures on each
 * instance. The totals are atomics, so charging takes no lock; the mutex guards just the list of
 * instances that Heaviest searches. The list holds weak pointers, so being listed does not keep an
 * instance alive.
 */
#include "jslib/memory_budget.h"

#include <algorithm>

#include "jslib/engine.h"

namespace jslib::detail {

MemoryBudget& MemoryBudget::Get() {
  static MemoryBudget* budget = new MemoryBudget();  // instances may go after static exit
  return *budget;
}

void MemoryBudget::SetHeap(Instance& instance, std::size_t bytes) {
  const std::size_t was = instance.heap_held.exchange(bytes);
  heap_.fetch_add(bytes - was);  // modular: a smaller figure takes the difference off
}

bool MemoryBudget::ChargeBuffers(Instance& instance, std::size_t bytes) {
  const std::size_t cap = limit();
  std::size_t used = buffers_.load(std::memory_order_relaxed);
  do {
    const std::size_t others = heap_.load(std::memory_order_relaxed);
    // Testing `bytes > cap` first keeps `cap - bytes` from wrapping. With a cap of 100 and 75 in
    // use, a request for 30 fails because 75 > 70, and one for 25 fits. When another thread
    // changes buffers_ meanwhile, the exchange reloads `used` and the test runs again.
    if (cap != SIZE_MAX && (bytes > cap || others + used > cap - bytes)) return false;
  } while (!buffers_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  instance.buffers_held.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void MemoryBudget::FreeBuffers(Instance& instance, std::size_t bytes) {
  buffers_.fetch_sub(bytes, std::memory_order_relaxed);
  instance.buffers_held.fetch_sub(bytes, std::memory_order_relaxed);
}

void MemoryBudget::Add(const std::shared_ptr<Instance>& instance) {
  std::lock_guard lock(mu_);
  std::erase_if(instances_, [](const std::weak_ptr<Instance>& w) { return w.expired(); });
  instances_.push_back(instance);
}

void MemoryBudget::Remove(Instance& instance) {
  // The exchange leaves zero behind, so a second Remove takes nothing more off. Buffer bytes are
  // not touched here; they leave through FreeBuffers.
  heap_.fetch_sub(instance.heap_held.exchange(0));
}

std::shared_ptr<Instance> MemoryBudget::Heaviest() {
  std::lock_guard lock(mu_);
  std::shared_ptr<Instance> best;
  std::size_t most = 0;
  for (const auto& w : instances_) {
    auto instance = w.lock();
    if (!instance) continue;
    const std::size_t held = instance->held();
    // The null test lets the first live instance win even when it holds nothing; on a tie the
    // earlier one stays.
    if (best == nullptr || held > most) {
      best = std::move(instance);
      most = held;
    }
  }
  return best;
}

}  // namespace jslib::detail
