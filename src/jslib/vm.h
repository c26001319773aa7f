#pragma once
// Script VMs: each one a fresh ECMAScript global environment with the preloaded libraries,
// `require`, `console`, `_state`, `apilib`, `logger` and `crc`. The engine stays behind this
// interface: callers see VMs, scopes and opaque values.
//
// A VM runs on one thread at a time; its owner serialises calls. Work on a VM happens inside a
// Scope, which holds the engine lock for the VM and keeps the values made in it alive.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "json/value.h"
#include "logger/context.h"

namespace jslib {

namespace log {
class Log;
class Sink;
}  // namespace log

class Scope;
class Value;
class Vm;

// A native function offered to scripts. It runs on the thread of the script that calls it,
// inside that script's scope; what it returns is the call's result (empty: undefined).
using NativeFunction = std::function<Value(Scope& scope, std::span<const Value> args)>;

namespace detail {
struct VmState;
struct ScopeState;
ScopeState* ScopeStateOf(Scope& scope);
VmState* VmStateOf(Vm& vm);
}  // namespace detail

// Where a VM lives. A VM of its own engine instance runs in parallel with every other VM and
// costs more to make; a shared one is a new global environment in one of a few engine instances
// kept for the process: cheap to make, and it waits while another VM of that instance runs.
enum class Isolation { kShared, kOwn };

class Vm {
 public:
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

 private:
  friend class Scope;
  friend class Pin;
  friend errors::Result<std::unique_ptr<Vm>> GetVm(Isolation);
  friend bool Dropped(Vm&);
  friend bool OwnInstance(Vm&);
  friend bool SameInstance(Vm&, Vm&);
  friend std::chrono::steady_clock::duration TimeOutside(Vm&);
  friend void Interrupt(Vm&);
  friend detail::VmState* detail::VmStateOf(Vm& vm);
  explicit Vm(std::unique_ptr<detail::VmState> state);
  std::unique_ptr<detail::VmState> state_;
};

// Keeps a VM of its own engine instance locked and entered by the calling thread while it
// lives, so that the scopes this thread opens on it skip taking the engine (a worker that owns
// its VM). Does nothing for a VM of a shared instance. No other thread may use the VM
// meanwhile, and it must end, on the thread that made it, before the VM does.
class Pin {
 public:
  explicit Pin(Vm& vm);
  ~Pin();
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

// A script value, valid until its Scope ends.
class Value {
 public:
  Value() = default;
  bool empty() const { return ref_ == 0; }

 private:
  friend struct detail::ScopeState;
  friend class Scope;
  std::uintptr_t ref_ = 0;
};

// One entered stretch of work on a VM. Scripts it runs are interrupted when `ctx`'s deadline
// passes; the VM stays usable.
class Scope {
 public:
  // Waits for the VM's engine instance without limit.
  Scope(Vm& vm, const logger::Context& ctx);
  // Waits for the VM's engine instance (busy while another VM of a shared instance runs) no
  // longer than `ctx` allows; fails as an interrupted run does.
  static errors::Result<std::unique_ptr<Scope>> Enter(Vm& vm, const logger::Context& ctx);
  // Waits as Enter does; the runs then go under the context `run` makes once the instance is
  // the VM's, so that a time limit counts the call's own time, not its wait for others' calls.
  static errors::Result<std::unique_ptr<Scope>> Enter(Vm& vm, const logger::Context& ctx,
                                                      const std::function<logger::Context()>& run);
  // Only when the VM's engine instance is free now: nullptr (and no error) when it is not.
  static errors::Result<std::unique_ptr<Scope>> TryEnter(Vm& vm, const logger::Context& ctx);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // Runs source text as a global script under `name`; a script error comes back as an error.
  errors::Result<Value> Run(std::string_view name, std::string_view source);
  // Calls a function with `this` undefined.
  errors::Result<Value> Call(Value fn, std::span<const Value> args);
  errors::Result<Value> Call(Value fn, std::initializer_list<Value> args) {
    return Call(fn, std::span<const Value>(args.begin(), args.size()));
  }

  // The context of the work this scope was entered for: what a native's wait ends with.
  const logger::Context& context();
  Value Global(std::string_view name);
  errors::Error SetGlobal(std::string_view name, Value value);
  // A property of an object; undefined when `object` is not one or has no such property.
  Value Get(Value object, std::string_view name);

  Value Undefined();
  Value Null();
  Value String(std::string_view text);
  Value Number(double n);
  Value Boolean(bool b);
  // A new plain object.
  Value Object();
  // An error object (as `new Error(message)`), to return to a script rather than throw.
  Value ErrorObject(std::string_view message);
  // A native function that lives as long as the VM.
  Value Function(std::string_view name, NativeFunction fn);
  // Keeps a value alive as long as the VM, under the returned index, for later scopes.
  size_t Keep(Value v);
  Value Kept(size_t index);
  // Creates or replaces an own property of an object.
  errors::Error Set(Value object, std::string_view name, Value value);
  // Native to script: objects, arrays, texts, numbers, booleans, null; bytes as an array of
  // numbers 0-255.
  Value FromJson(const json::Value& v);
  // Script to native: text, integer or double, boolean, map, list, the bytes of an ArrayBuffer;
  // undefined and functions become null.
  json::Value Export(Value v);
  // The script's own text conversion (String(v)).
  std::string ToText(Value v);
  bool IsFunction(Value v);
  bool IsUndefined(Value v);
  bool IsString(Value v);
  bool IsArray(Value v);
  // A plain object: not an array, function or other built-in kind of object.
  bool IsPlainObject(Value v);
  // Whether `object` has the property at all (own or inherited), whatever its value.
  bool Has(Value object, std::string_view name);

  // For native functions that wait outside the engine (a publish, a call to the manager): runs
  // `fn`, which must not touch script values, with the VM's engine instance handed over
  // meanwhile, so that the other VMs of a shared instance run. False when the script is to end
  // now (its run was interrupted, or its deadline passed meanwhile).
  bool Unlocked(const std::function<void()>& fn);

  Vm& vm() { return vm_; }

 private:
  friend detail::ScopeState* detail::ScopeStateOf(Scope& scope);
  struct Entered {};
  Scope(Vm& vm, const logger::Context& ctx, Entered);
  // Enter and TryEnter: with `try_only`, an instance held by another VM is not waited for.
  static errors::Result<std::unique_ptr<Scope>> EnterWith(
      Vm& vm, const logger::Context& ctx, bool try_only,
      const std::function<logger::Context()>* run = nullptr);
  Vm& vm_;
  std::unique_ptr<detail::ScopeState> s_;
};

// A run cut at the memory ceiling of its engine instance. `held`: this VM held the memory and
// was dropped (see Dropped); otherwise another VM of the instance did, and this run was cut on
// its way.
// `process_wide`: the ceiling was the budget of all scripts together, not the instance's.
class MemoryLimitError : public errors::ErrorImpl {
 public:
  MemoryLimitError(std::size_t limit_mib, bool held, bool process_wide = false)
      : limit_mib_(limit_mib), held_(held), process_wide_(process_wide) {}
  std::string Text() const override;
  std::size_t limit_mib() const { return limit_mib_; }
  bool held() const { return held_; }
  bool process_wide() const { return process_wide_; }

 private:
  std::size_t limit_mib_;
  bool held_;
  bool process_wide_;
};

// A run on a thread that must never wait (a network thread) reached a native that waits (a
// sleep, a publish, a platform call): it was ended there, before it waited, and is to be run
// again where waiting is allowed. What the script did before that point is not undone.
class WouldWaitError : public errors::ErrorImpl {
 public:
  std::string Text() const override { return "脚本调用需要等待, 不能在网络线程上执行"; }
};

// A call that waited for its shared engine instance as long as it may run, while other VMs
// held it: the holders are to blame, not this call's script.
class InstanceBusyError : public errors::ErrorImpl {
 public:
  std::string Text() const override { return "共享脚本引擎被其他设备表的脚本占用, 等待超时"; }
};

// How long a call without a time limit may hold a thread of a shared set (an executor's) once
// others' work waits for one of its threads.
inline constexpr std::chrono::seconds kSharedCallSlice{10};

// A call without a time limit ended because it held a shared thread past kSharedCallSlice
// while others' work waited for one.
class SharedThreadError : public errors::ErrorImpl {
 public:
  std::string Text() const override;
};

// The memory ceiling of every engine instance made from now on (its heap, and again its array
// buffers), MiB.
void SetHeapLimit(std::size_t mib);
std::size_t HeapLimit();
// The budget of every engine instance together (their heaps and array buffers), MiB; 0: none.
// Past it the VM that holds the most is dropped, and an array buffer that does not fit fails
// inside its script.
void SetMemoryBudget(std::size_t mib);
// Script memory held now, in all instances together, bytes.
std::size_t ScriptMemoryHeld();
// Whether one more VM may be made beside `under_way` being made now: a script's top level may
// take its instance's whole ceiling while it runs, and more before it is cut, so what the
// scripts hold and twice the ceiling for each of them must fit the budget. The first always
// may.
bool RoomToMake(std::size_t under_way);
// Whether the VM was dropped for holding too much memory: its globals and `_state` are gone,
// every run on it fails with MemoryLimitError, and its owner makes it again.
bool Dropped(Vm& vm);
// Whether the VM has an engine instance of its own.
bool OwnInstance(Vm& vm);
// Whether two VMs live on one engine instance (and so wait for each other).
bool SameInstance(Vm& a, Vm& b);
// The time the VM's runs have spent waiting outside the engine (a sleep, a publish: the
// instance handed over meanwhile), in all. From the thread that runs the VM, between runs.
std::chrono::steady_clock::duration TimeOutside(Vm& vm);
// Ends the VM's running call, if any, and every later one: for an owner that is going away.
// Any thread.
void Interrupt(Vm& vm);
// Collects the garbage of every shared engine instance that no script runs on now: for after
// many VMs went away at once.
void ReleaseMemory();

// A batch of VMs made together: a start's new tables, whose top levels may run as long as
// their time limit allows. The VMs its members make share instances only with one another until
// the batch ends, so that a running table never waits behind them; then the instances take any
// VM.
class VmBatch {
 public:
  VmBatch();
  ~VmBatch();
  VmBatch(const VmBatch&) = delete;
  VmBatch& operator=(const VmBatch&) = delete;

  // While it lives, the VMs this thread makes belong to `batch`.
  class Member {
   public:
    explicit Member(const VmBatch& batch);
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   private:
    std::uint64_t was_;
  };

 private:
  std::uint64_t id_;
};

// A fully prepared VM. Isolation::kShared unless the owner needs parallelism of its own.
errors::Result<std::unique_ptr<Vm>> GetVm(Isolation isolation = Isolation::kShared);
// GetVm, then `callback` (when given) with the new VM; its error is returned and the VM dropped.
errors::Result<std::unique_ptr<Vm>> GetVmCallback(const std::function<errors::Error(Vm&)>& callback,
                                                  Isolation isolation = Isolation::kShared);

// The bytes a Buffer-shaped value holds (`buffer` an ArrayBuffer, `offset`, `length`): a view of
// the script's memory, valid until the script runs again. Errors 100040007-100040010.
errors::Result<std::span<const std::uint8_t>> BufferToBytes(Scope& scope, Value value);
// A new Buffer with a copy of `bytes`, as the library's Buffer.from makes it, with the library
// and builtins the VM began with, whatever the script did to its globals since. Errors
// 100040011-13 only for a VM without the library.
errors::Result<Value> BytesToBuffer(Scope& scope, std::span<const std::uint8_t> bytes);
// fn(args..., bytes as a Buffer) for one or two leading arguments: the same as BytesToBuffer and
// Call, done in one entry into script code. Nothing (no call made) when the VM has no library or
// the call has more arguments: the caller then takes that general way. With `exported`, a
// successful call also fills it with Export of the result, read in the same entry.
std::optional<errors::Result<Value>> CallWithBuffer(Scope& scope, Value fn,
                                                    std::span<const Value> args,
                                                    std::span<const std::uint8_t> bytes,
                                                    json::Value* exported = nullptr);
// Whether the last export of a script value on this thread (Scope::Export, or the `exported` of
// CallWithBuffer) gave up because the value was too large: more than 1,000,000 items (array
// elements and object members) or 64 Mi characters of text. The export is then null.
bool LastExportTooLarge();
inline constexpr std::uint64_t kMaxExportItems = 1'000'000;
inline constexpr std::uint64_t kMaxExportChars = std::uint64_t{64} << 20;
// No for absent, undefined, null and NaN.
bool IsValid(Scope& scope, Value value);
// A valid object with a property named "buffer".
bool IsBuffer(Scope& scope, Value value);

// Binds the global `logger` to `log`, which the VM keeps; its lines go where `log` says.
errors::Error SetLogger(Vm& vm, log::Log log);
// Sends the VM's console lines to `sink` (with the method's name as the level) instead of
// standard output and the process log; an empty sink restores those.
void SetConsoleSink(Vm& vm, std::shared_ptr<log::Sink> sink);

// Sets a fresh global `crc` with checksum16, checksum32, checksum64 and checksumModbus.
errors::Error AttachCrc(Vm& vm);

// For callers that look a script function up by name and do not find it (code 100040004).
const errors::Error& HandlerError();

// Confines every VM's `require` to the folder `dir` (symbolic links resolved): relative paths
// and node_modules folders inside it, never an absolute path nor a file outside it, nor one of
// `denied`. An empty or missing folder turns file modules off; `console` and `util` stay.
// Returns the folder in use, canonical, or empty.
std::string SetModuleRoot(const std::string& dir, const std::vector<std::string>& denied = {});

// Makes the engine ready: the library bundles are compiled and run once into a start-up image
// that every VM begins from. GetVm calls it; calling it at process start moves the cost there.
// A bundle that is missing or does not compile ends the process.
void Init();

// The engine's version and the Node.js release its library comes from, for --version; needs no
// Init.
std::string EngineVersion();

}  // namespace jslib
