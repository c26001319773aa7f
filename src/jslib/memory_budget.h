#pragma once
// The memory of every engine instance of the process together, against one budget: each
// instance's heap as of its last collection, and every array buffer as it is made. Past the
// budget the instance that holds the most gives memory back (its heaviest VM is dropped), never
// the process; an array buffer that does not fit fails inside its script.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace jslib::detail {

struct Instance;

class MemoryBudget {
 public:
  static MemoryBudget& Get();

  // Bytes for all instances together; SIZE_MAX: no budget.
  void SetLimit(std::size_t bytes) { limit_.store(bytes); }
  std::size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  std::size_t held() const {
    return heap_.load(std::memory_order_relaxed) + buffers_.load(std::memory_order_relaxed);
  }
  bool Over() const { return held() > limit(); }

  // An instance's heap now (after a collection, or after a VM's setup ran).
  void SetHeap(Instance& instance, std::size_t bytes);
  // Array buffer bytes of `instance`: false, charging nothing, when they do not fit.
  bool ChargeBuffers(Instance& instance, std::size_t bytes);
  void FreeBuffers(Instance& instance, std::size_t bytes);

  void Add(const std::shared_ptr<Instance>& instance);
  // Its figures leave the totals.
  void Remove(Instance& instance);
  // The instance that holds the most now; null when there is none.
  std::shared_ptr<Instance> Heaviest();

 private:
  std::atomic<std::size_t> limit_{SIZE_MAX};
  std::atomic<std::size_t> heap_{0};
  std::atomic<std::size_t> buffers_{0};
  std::mutex mu_;
  std::vector<std::weak_ptr<Instance>> instances_;  // guarded by mu_
};

}  // namespace jslib::detail
