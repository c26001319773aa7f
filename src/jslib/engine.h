#pragma once
// Engine internals shared by the files of jslib: the process-wide engine (platform, start-up
// image, shared instances, watchdog), the state of a VM and of an entered scope. Only jslib
// includes this header.

#include <libplatform/libplatform.h>
#include <v8.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "jslib/capped_allocator.h"
#include "jslib/crc.h"
#include "jslib/gate.h"
#include "jslib/log/log.h"
#include "jslib/vm.h"
#include "jslib/vm_life.h"
#include "jslib/watchdog.h"
#include "logger/context.h"
#include "logger/no_wait.h"

namespace jslib::detail {

// One engine instance: the isolate, its memory ceiling and, when shared, its gate and the count
// of VMs that live on it.
struct Instance {
  v8::Isolate* isolate = nullptr;
  std::unique_ptr<Gate> gate;  // shared instances only
  std::unique_ptr<CappedAllocator> allocator;
  std::size_t limit = 0;  // bytes, for the heap and again for array buffers
  // Set by the heap's near-limit callback: the running script is being terminated, and the VM
  // that holds the memory is to be found and dropped.
  std::atomic<bool> over_limit{false};
  // Set with it when the process's budget was what a collection found crossed.
  std::atomic<bool> over_budget{false};
  // A VM of it was dropped: collected when the scope it was dropped in ends (its environment is
  // garbage only then), so that the memory and the budget's figure come back at once.
  std::atomic<bool> collect{false};
  int vms = 0;  // shared instances; guarded by the engine's lock
  // Shared instances: the batch of VMs (a start's new tables) it was made for, 0 for any VM;
  // guarded by the engine's lock.
  std::uint64_t batch = 0;
  // What it holds, for the process's budget: its heap as of its last collection (or a VM's
  // setup), and its array buffers.
  std::atomic<std::size_t> heap_held{0};
  std::atomic<std::size_t> buffers_held{0};
  std::size_t held() const { return heap_held.load() + buffers_held.load(); }
  ~Instance();
};

// A library that a VM runs on first use of its global (or alias), not when the VM is made.
struct LazyLibrary {
  std::string_view path;
  std::string global;
  std::string alias;               // empty: none
  std::string wrapped;             // the bundle as a function that returns its export
  std::vector<std::uint8_t> code;  // compiled code, shared by every engine instance
};

class Engine {
 public:
  static Engine& Get();
  const std::vector<LazyLibrary>& lazy() const { return lazy_; }

  // A new engine instance that starts from the start-up image, without a memory ceiling; owned
  // by the caller.
  v8::Isolate* NewIsolate();
  // An engine instance of its own for one VM, with the memory ceiling.
  std::shared_ptr<Instance> OwnInstance();
  // One of the instances shared by VMs of Isolation::kShared, counted as one more VM on it:
  // one that no script holds now and with the fewest VMs, or a new one when every instance
  // holds its share.
  std::shared_ptr<Instance> SharedInstance();
  // A batch of VMs made together (see VmBatch); its instances take only its VMs until it ends.
  std::uint64_t NewBatch();
  void EndBatch(std::uint64_t batch);
  // One VM fewer on a shared instance; an instance left empty is released unless it is the
  // only empty one.
  void Leave(const std::shared_ptr<Instance>& instance);
  // The memory ceiling of instances made from now on.
  void SetHeapLimit(std::size_t bytes);
  std::size_t heap_limit() const { return heap_limit_.load(); }
  // A full collection on every shared instance that no script holds now.
  void CollectGarbage();
  v8::Platform* platform() const { return platform_.get(); }
  // The watchdog lives apart from the engine: it is stopped and joined at exit, the engine is not.
  static Watchdog& watchdog();
  // The error of running a library bundle while making the image, if any.
  const errors::Error& library_error() const { return library_error_; }

 private:
  Engine();
  void MakeImage();
  void CheckLazyLibraries();

  std::unique_ptr<v8::Platform> platform_;
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator_;
  v8::StartupData image_{};
  errors::Error library_error_;
  std::vector<LazyLibrary> lazy_;
  std::shared_ptr<Instance> MakeInstance(bool own);
  std::atomic<std::size_t> heap_limit_;
  std::mutex shared_mu_;
  std::vector<std::shared_ptr<Instance>> shared_;  // guarded by shared_mu_
  std::uint64_t lastBatch_ = 0;                    // guarded by shared_mu_
};

// The batch whose VMs this thread makes now (0: none).
std::uint64_t& CurrentBatch();

// VMs per shared instance: enough that a few instances serve hundreds of tables, few enough
// that one busy VM holds up a bounded set of others.
inline constexpr int kVmsPerInstance = 32;

// The global environment's slot that points back to its VM, for the memory measurement.
inline constexpr int kVmSlot = 1;
// The default memory ceiling of an engine instance, MiB.
inline constexpr std::size_t kDefaultHeapMiB = 128;

// Property names used on every call, made once per engine instance.
enum class Key {
  kBuffer,
  kFrom,
  kOffset,
  kLength,
  kBufferClass,
  kObject,
  kSetPrototypeOf,
  kUint8Array,
  kPrototype,
  kToString,
  kCount
};

// Per engine instance: templates and names made once and reused by every VM on it.
struct IsolateData {
  v8::Global<v8::ObjectTemplate> state_template;
  v8::Eternal<v8::String> keys[static_cast<int>(Key::kCount)];
  std::vector<v8::Global<v8::UnboundScript>> lazy_scripts;  // by index in Engine::lazy()
  std::vector<bool> lazy_running;  // a library reading its own global while it loads
  static IsolateData& Of(v8::Isolate* isolate);
};

v8::Local<v8::String> KeyOf(v8::Isolate* isolate, Key key);

struct VmState;
struct CrcSet {
  VmState* vm = nullptr;
  Crc16 crc16;
  Crc32 crc32;
  Crc64 crc64;
};

// `_state`: a map from text to script values, in insertion order.
class StateMap {
 public:
  v8::Local<v8::Value> Get(v8::Isolate* isolate, const std::string& key) const;
  void Set(v8::Isolate* isolate, const std::string& key, v8::Local<v8::Value> value);
  bool Has(const std::string& key) const { return index_.count(key) != 0; }
  bool Delete(const std::string& key);
  std::vector<std::string> Keys() const;

 private:
  std::map<std::string, std::size_t> index_;
  std::vector<std::pair<std::string, v8::Global<v8::Value>>> entries_;  // erased: empty name
};

struct ScopeState;

struct VmState {
  std::shared_ptr<Instance> instance;
  v8::Isolate* isolate = nullptr;  // the instance's, cached
  bool own_isolate = false;
  Gate* gate = nullptr;          // shared instances only
  ScopeState* active = nullptr;  // the innermost scope entered on this VM
  v8::Global<v8::Context> context;
  v8::Global<v8::Function> noop;  // called right after an interruption so that it fires at once
  StateMap state;
  std::vector<std::unique_ptr<CrcSet>> crcs;             // every set a `crc` object was made with
  std::map<std::string, v8::Global<v8::Value>> modules;  // module.exports by file path
  v8::Global<v8::Object> console;
  std::optional<errors::Error> interrupt;  // the error the interrupted run reports
  struct Native {
    Vm* vm;
    NativeFunction fn;
  };
  std::vector<v8::Global<v8::Value>> kept;       // values kept by Scope::Keep
  std::vector<std::unique_ptr<Native>> natives;  // functions made by Scope::Function
  std::vector<std::unique_ptr<log::Log>>
      logs;                                 // loggers bound by SetLogger, kept for the VM's life
  std::shared_ptr<log::Sink> console_sink;  // set by SetConsoleSink; empty: stdout and the log
  // The payload fast path (see CallWithBuffer) and the value it returns when the script has
  // replaced the Buffer library or a builtin it uses.
  // Likewise the result encoder (see FastExport).
  struct Originals {
    v8::Global<v8::Function> call;
    // The library's Buffer.prototype as the VM began: payloads are Uint8Arrays with it, as the
    // library makes them, whatever the script does to its globals.
    v8::Global<v8::Object> buffer_prototype;
    v8::Global<v8::Function> encode;
    v8::Global<v8::Object> encode_skip;
    v8::Global<v8::Array> encode_refs;  // values the encoder leaves to the native walk
    std::shared_ptr<v8::BackingStore> encode_ops, encode_nums;
    // The handler's result when the payload fast path also encoded it.
    v8::Global<v8::Array> last_result;
  } originals;

  // What it is doing: calls under way, waits outside the engine, a drop or a stop asked for.
  VmLife life;
  // Time its runs spent waiting outside the engine (the instance handed over), in all; read by
  // the thread that runs the VM, between runs.
  std::chrono::steady_clock::duration outside{0};
  // What the VM's own setup runs (its script's top level) left on the heap, estimated: memory
  // it holds from its start is not what grew past the ceiling.
  std::size_t baseline = 0;
  ~VmState();
  // Ends the running script with `err`; the script cannot catch it.
  void Interrupt(errors::Error err);
  // Releases everything the VM holds in the engine: its globals, `_state`, modules and kept
  // values. Scopes still work on it, on an empty global environment.
  void Drop();
};

struct ScopeState {
  // The VM's gate, if any, is already held; the scope gives it back.
  ScopeState(VmState& vm, const logger::Context& ctx);
  ~ScopeState();

  GateTurn turn;
  v8::Locker locker;
  v8::Isolate::Scope isolate_scope;
  // After the handles below are gone: a VM dropped in this scope is garbage only then.
  struct CollectDropped {
    Instance& instance;
    ~CollectDropped();
  } collect;
  v8::HandleScope handles;
  v8::Local<v8::Context> context;
  v8::Context::Scope context_scope;
  logger::Context ctx;
  VmState& vm;
  ScopeState* outer;         // the VM's scope entered before this one
  std::uint64_t ticket = 0;  // the watchdog's ticket of the run in progress
  // The shared set whose thread the run holds without a time limit (null: none, or limited),
  // what it works for there, and when its share ends (waits outside the engine included).
  const logger::SharedSet* shared = nullptr;
  const void* shared_work = nullptr;
  logger::Clock::time_point shared_until{};

  v8::Isolate* isolate() const { return vm.isolate; }

  static v8::Local<v8::Value> In(Value v) { return std::bit_cast<v8::Local<v8::Value>>(v.ref_); }
  static Value Out(v8::Local<v8::Value> v) {
    Value out;
    out.ref_ = std::bit_cast<std::uintptr_t>(v);
    return out;
  }

  // Runs `body` (which enters script code) under the deadline and turns an exception or an
  // interruption into an error.
  template <class F>
  errors::Result<v8::Local<v8::Value>> Guarded(F&& body);
};

// Runs `fn` (native work that waits outside the engine and touches no script value) with the
// VM's engine instance handed over, when it is shared, and the watch on the run's deadline
// suspended. False when the run must end now: it was being interrupted, or its deadline passed
// meanwhile (it is then interrupted). `fn` is skipped in the first case.
bool RunUnlocked(ScopeState& scope, const std::function<void()>& fn);

// holder[key], or undefined when `holder` is no object or the read throws.
v8::Local<v8::Value> Property(v8::Local<v8::Context> context, v8::Local<v8::Value> holder,
                              v8::Local<v8::String> key);
// Runs `factory`, the source of a function expression, and calls what it gives with `args`:
// the function that call returns; empty when any step fails.
v8::MaybeLocal<v8::Function> MakeFunction(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                          std::string_view factory,
                                          std::span<v8::Local<v8::Value>> args);
// A script number as Export gives it: whole numbers as integers.
json::Value ExportNumber(double d);
// Makes the payload fast path and puts the native `toString` on Buffer.prototype.
void InstallBufferFastPaths(VmState& vm, v8::Local<v8::Context> context);
bool ValidUtf8(const std::uint8_t* p, size_t n);
// Makes the result encoder from the builtins as the VM began.
void InstallExportEncoder(VmState& vm, v8::Local<v8::Context> context);
// What Export gives, read through the encoder; nothing when the native walk must do it.
std::optional<json::Value> FastExport(ScopeState& s, v8::Local<v8::Value> v);
// The encoder's output read back; nothing when it left the value to the native walk.
std::optional<json::Value> DecodeExport(ScopeState& s, v8::Local<v8::Value> encoded);

// Script exception to error text: "<exception> at <name>:<line>:<column>".
errors::Error ExceptionError(v8::Isolate* isolate, const v8::TryCatch& tc);
errors::Error InterruptedError(const logger::Context& ctx);
// After a run on `scope`'s instance was cut at the memory ceiling: finds the VM that holds the
// memory (the running one on an instance of its own; on a shared one, the one the engine's
// measurement charges most), drops it, and gives the running call's error.
errors::Error MemoryLimitHit(ScopeState& scope);
// Puts a new instance under its heap ceiling and the process's budget.
void WatchMemory(Instance& instance);
// A run cut because its VM was dropped under it (while it waited outside the engine, or in a
// nested call): the VM's script state is released now that the run is over.
errors::Error DropAfterRun(ScopeState& scope);

// Takes the instance's over-the-ceiling flag; a plain read first, as every call asks.
inline bool OverLimit(Instance& instance) {
  return instance.over_limit.load(std::memory_order_relaxed) && instance.over_limit.exchange(false);
}

template <class F>
errors::Result<v8::Local<v8::Value>> ScopeState::Guarded(F&& body) {
  if (ctx.Done()) return InterruptedError(ctx);
  if (vm.life.dropped() || OverLimit(*vm.instance)) return MemoryLimitHit(*this);
  if (!vm.life.Begin()) return errors::New("脚本执行被中断: 驱动停止");
  Watchdog& dog = Engine::watchdog();
  const auto deadline = ctx.Deadline();
  // A call with a time limit ends by it: its thread waits, it is not stuck.
  std::optional<logger::BoundedWait> bounded;
  if (deadline) bounded.emplace("a script call", *deadline);
  // And whoever waits for this instance meanwhile waits within that bound.
  const HolderBound holder(vm.gate, deadline);
  const std::uint64_t outer_ticket = ticket;
  const logger::SharedSet* const outer_shared = shared;
  if (deadline) {
    ticket = dog.Arm(isolate(), *deadline);
  } else if (outer_ticket == 0 && (shared = logger::CurrentSharedSet()) != nullptr) {
    // No limit of its own: the thread is the table's only while nobody else needs it.
    shared_work = shared->CurrentWork();
    shared_until = logger::Clock::now() + kSharedCallSlice;
    ticket = dog.Arm(isolate(), shared_until, shared, shared_work);
  } else {
    ticket = 0;
  }
  v8::TryCatch tc(isolate());
  v8::MaybeLocal<v8::Value> result = body();
  // The ticket may have changed while the script slept (SleepMill re-arms).
  bool by_share = false;
  const bool fired = ticket != 0 && dog.Disarm(ticket, &by_share);
  ticket = outer_ticket;
  shared = outer_shared;
  const VmLife::Ended ended = vm.life.End();
  const bool stopped = ended.stop_fired;
  if (ended.drop) return DropAfterRun(*this);
  // The heap's termination request does not outlive the engine lock: the flag is what says
  // that the ceiling was reached, also when the run ended before the request took effect.
  if (OverLimit(*vm.instance)) {
    vm.interrupt.reset();
    return MemoryLimitHit(*this);
  }
  if (tc.HasTerminated() || isolate()->IsExecutionTerminating() || vm.interrupt || stopped) {
    errors::Error err = vm.interrupt ? *vm.interrupt
                        : by_share   ? errors::Error(std::make_shared<SharedThreadError>())
                                     : InterruptedError(ctx);
    vm.interrupt.reset();
    isolate()->CancelTerminateExecution();
    if (stopped) return errors::New("脚本执行被中断: 驱动停止");
    return err;
  }
  if (fired) isolate()->CancelTerminateExecution();  // fired just after the script ended
  v8::Local<v8::Value> out;
  if (!result.ToLocal(&out)) return ExceptionError(isolate(), tc);
  return out;
}

// What one export may read from a script value: items (array elements and object members) and
// text (characters, and bytes of array buffers). Past either the export gives up before
// allocating for the value, and LastExportTooLarge says so.
inline constexpr std::uint64_t kExportItems = kMaxExportItems;
inline constexpr std::uint64_t kExportBytes = kMaxExportChars;
// Starts the limits of one export on this thread; the nested calls of a walk share them.
class ExportBudget {
 public:
  ExportBudget();
  ~ExportBudget();
  ExportBudget(const ExportBudget&) = delete;
  ExportBudget& operator=(const ExportBudget&) = delete;

 private:
  bool outer_;
};
// Charges the current export; false once past its limits.
bool ChargeExport(std::uint64_t items, std::uint64_t bytes);

// Script to native, as Scope::Export.
json::Value Export(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> v,
                   int depth = 0);
v8::Local<v8::Value> Import(v8::Isolate* isolate, v8::Local<v8::Context> context,
                            const json::Value& v);
v8::Local<v8::String> Str(v8::Isolate* isolate, std::string_view text);
// An internalized string: cheaper as a property name.
v8::Local<v8::String> Name(v8::Isolate* isolate, std::string_view text);
std::string Utf8(v8::Isolate* isolate, v8::Local<v8::Value> v);

bool IsValid(v8::Local<v8::Value> v);
bool IsBuffer(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> v);
errors::Result<std::span<const std::uint8_t>> BufferBytes(v8::Isolate* isolate,
                                                          v8::Local<v8::Context> context,
                                                          v8::Local<v8::Value> v);

// Runs lazy library `index` in the current context; empty when it threw.
v8::MaybeLocal<v8::Value> RunLazyLibrary(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                         const std::vector<LazyLibrary>& libs, size_t index);
// Defines the globals of the lazy libraries on a new VM.
void InstallLazyLibraries(v8::Isolate* isolate, v8::Local<v8::Context> context);

v8::Local<v8::Object> NewLoggerObject(v8::Local<v8::Context> context, const log::Log& log);

// Installs require, console, _state, apilib and logger on a new VM's global object.
errors::Error InstallGlobals(VmState& vm, v8::Local<v8::Context> context);

}  // namespace jslib::detail
