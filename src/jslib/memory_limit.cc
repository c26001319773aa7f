// What a script past a memory ceiling costs, and whom: the instance's ceiling, the process's
// budget, and the measurement that finds the VM holding the memory.
#include "jslib/engine.h"
#include "jslib/memory_budget.h"

namespace jslib::detail {

namespace {

// Called by the heap when it is about to run out: the running script is terminated, and the
// heap gets room to unwind it (one large allocation under way included) instead of ending the
// process. The ceiling comes back once the heap has shrunk again.
std::size_t NearHeapLimit(void* data, std::size_t current, std::size_t initial) {
  auto* instance = static_cast<Instance*>(data);
  instance->over_limit.store(true);
  instance->isolate->TerminateExecution();
  constexpr std::size_t kRoom = std::size_t{1} << 30;
  return current + std::max(initial, kRoom);
}

// After every collection: the instance's heap as the process's budget counts it. Past the
// budget, the script running on it (if any) is cut and the memory found (MemoryLimitHit).
void AfterCollection(v8::Isolate* isolate, v8::GCType, v8::GCCallbackFlags, void* data) {
  auto* instance = static_cast<Instance*>(data);
  v8::HeapStatistics heap;
  isolate->GetHeapStatistics(&heap);
  MemoryBudget& budget = MemoryBudget::Get();
  budget.SetHeap(*instance, heap.used_heap_size());
  if (!budget.Over() || !isolate->InContext()) return;
  instance->over_budget.store(true);
  instance->over_limit.store(true);
  isolate->TerminateExecution();
}

// Sizes of the instance's global environments, from the engine's own measurement: it runs as
// tasks of the instance, done here at once on the thread that holds it. The result is shared
// with the engine's delegate: a measurement that ends after its caller gave up writes into
// what the delegate still holds, never into the caller's gone frame.
struct Sizes {
  std::map<VmState*, std::size_t> by_vm;
  bool done = false;
};

class Measurement : public v8::MeasureMemoryDelegate {
 public:
  explicit Measurement(std::shared_ptr<Sizes> out) : out_(std::move(out)) {}
  bool ShouldMeasure(v8::Local<v8::Context>) override { return true; }
  void MeasurementComplete(const std::vector<std::pair<v8::Local<v8::Context>, std::size_t>>& sizes,
                           std::size_t) override {
    for (const auto& [context, size] : sizes) {
      if (context->GetNumberOfEmbedderDataFields() <= kVmSlot) continue;
      auto* vm = static_cast<VmState*>(context->GetAlignedPointerFromEmbedderData(kVmSlot));
      if (vm != nullptr) out_->by_vm[vm] += size;
    }
    out_->done = true;
  }

 private:
  std::shared_ptr<Sizes> out_;
};

// The VM of the instance that the measurement charges most for its growth; null when it gives
// no answer.
VmState* Heaviest(v8::Isolate* isolate) {
  auto sizes = std::make_shared<Sizes>();
  if (!isolate->MeasureMemory(std::make_unique<Measurement>(sizes),
                              v8::MeasureMemoryExecution::kEager)) {
    return nullptr;
  }
  v8::Platform* platform = Engine::Get().platform();
  // The measurement is a garbage collection and a report, each a task of the instance. Left to
  // its tasks, the collection marks in steps whose number grows with the machine's load (the
  // concurrent markers starve), so it is made at once by a full collection: what is left is the
  // report and the tasks queued before it. Bounded: a measurement that does not end is no
  // answer.
  isolate->LowMemoryNotification();
  for (int round = 0; round < 64 && !sizes->done; ++round) {
    if (!v8::platform::PumpMessageLoop(platform, isolate) || round % 16 == 15) {
      isolate->LowMemoryNotification();
    }
  }
  // Charged for what it holds beyond what its script's top level made: a large but steady
  // table is not the one that grew.
  VmState* heaviest = nullptr;
  std::size_t most = 0;
  if (!sizes->done) return nullptr;
  for (const auto& [vm, size] : sizes->by_vm) {
    const std::size_t grown = size > vm->baseline ? size - vm->baseline : 0;
    if (heaviest == nullptr || grown > most) {
      heaviest = vm;
      most = grown;
    }
  }
  return heaviest;
}

// Drops the VM of the entered instance `isolate` that the measurement charges most for its
// growth, or `fallback` when it gives no answer (or none is given). A VM whose call waits
// outside the engine (or runs under the caller's) keeps its state until that call returns: it
// fails then, and releases it.
VmState* DropHeaviestIn(v8::Isolate* isolate, VmState* fallback) {
  VmState* holder = fallback;
  if (VmState* heaviest = Heaviest(isolate)) holder = heaviest;
  if (holder != nullptr && holder->life.AskDrop()) {
    holder->Drop();
    holder->instance->collect.store(true);
  }
  isolate->LowMemoryNotification();
  return holder;
}

// Another instance holds the most of the process's budget: it gives back now when no script
// holds it, or at its next call.
void ReleaseFrom(Instance& other) {
  if (other.gate == nullptr || !other.gate->TryAcquire()) {
    other.over_limit.store(true);
    return;
  }
  GateTurn turn(other.gate.get());
  v8::Locker locker(other.isolate);
  v8::Isolate::Scope entered(other.isolate);
  {
    v8::HandleScope handles(other.isolate);
    DropHeaviestIn(other.isolate, nullptr);
  }
  // The measurement's handles are gone: the dropped environment is garbage now.
  other.collect.store(false);
  other.isolate->LowMemoryNotification();
}

}  // namespace

void WatchMemory(Instance& instance) {
  instance.isolate->AddNearHeapLimitCallback(&NearHeapLimit, &instance);
  instance.isolate->AutomaticallyRestoreInitialHeapLimit(0.5);
  instance.isolate->AddGCEpilogueCallback(&AfterCollection, &instance);
}

errors::Error MemoryLimitHit(ScopeState& scope) {
  VmState& running = scope.vm;
  Instance& here = *running.instance;
  MemoryBudget& budget = MemoryBudget::Get();
  const std::size_t mib = here.limit >> 20;
  if (running.life.dropped()) return errors::Error(std::make_shared<MemoryLimitError>(mib, true));
  v8::Isolate* isolate = running.isolate;
  auto cut = [&](bool held, bool process_wide) {
    // A collection may have found the ceiling again while measuring: that was this same event.
    here.over_limit.store(false);
    here.over_budget.store(false);
    isolate->CancelTerminateExecution();
    return errors::Error(std::make_shared<MemoryLimitError>(
        process_wide ? budget.limit() >> 20 : mib, held, process_wide));
  };
  // Whether the budget was crossed is taken as the run found it: what the cut run made for
  // itself is garbage now, and the collection gives it back.
  const bool crossed = here.over_budget.exchange(false);
  isolate->LowMemoryNotification();
  const bool process_wide = crossed || budget.Over();
  if (process_wide) {
    // Past the process's budget the instance that holds the most gives back; this run, on
    // another one, was cut on its way.
    auto heaviest = budget.Heaviest();
    if (heaviest != nullptr && heaviest.get() != &here && heaviest->held() > here.held()) {
      ReleaseFrom(*heaviest);
      return cut(false, true);
    }
  }
  VmState* holder = &running;
  if (!running.own_isolate) {
    // When the heap is still full after the collection, a VM holds the memory across calls:
    // the measurement says which one.
    v8::HeapStatistics heap;
    isolate->GetHeapStatistics(&heap);
    if (process_wide || heap.used_heap_size() > here.limit / 2) {
      holder = DropHeaviestIn(isolate, &running);
      return cut(holder == &running, process_wide);
    }
  }
  if (holder->life.AskDrop()) {
    holder->Drop();
    here.collect.store(true);
  }
  isolate->LowMemoryNotification();
  return cut(true, process_wide);
}

errors::Error DropAfterRun(ScopeState& scope) {
  VmState& vm = scope.vm;
  vm.interrupt.reset();
  vm.isolate->CancelTerminateExecution();
  vm.Drop();
  vm.instance->collect.store(true);
  return errors::Error(std::make_shared<MemoryLimitError>(vm.instance->limit >> 20, true));
}

}  // namespace jslib::detail
