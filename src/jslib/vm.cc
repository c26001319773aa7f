/*
 * Creates script VMs on V8 isolates and lets native code enter them to run scripts, call
 * functions, move values across and exchange byte buffers. GetVm fills a VmState and wraps it in a
 * Vm; later work goes through a Scope, whose ScopeState holds the gate turn, the engine's lock and
 * the handle scope until it ends, so a Value must not be used after its scope. Running and calling
 * script go through ScopeState::Guarded, while property reads and writes go straight to the
 * engine. The buffer functions near the end try captured builtins first and fall back to what the
 * script's globals hold.
 */
#include "jslib/vm.h"

#include <node_version.h>
#include <v8.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "errors/response_error.h"
#include "jslib/engine.h"
#include "jslib/log/log.h"
#include "jslib/memory_budget.h"
#include "strfmt/printf.h"

namespace jslib {

using detail::ScopeState;
using detail::Str;

namespace detail {
// The scope keeps ownership; the pointer is dead as soon as the scope ends.
ScopeState* ScopeStateOf(Scope& scope) {
  return scope.s_.get();
}
VmState* VmStateOf(Vm& vm) {
  return vm.state_.get();
}
}  // namespace detail

// ---- VM ----

Vm::Vm(std::unique_ptr<detail::VmState> state) : state_(std::move(state)) {}
Vm::~Vm() = default;

void Init() {
  std::ignore = detail::Engine::Get();
}

// The V8 version is asked of the library at run time, while the node numbers are macros fixed when
// this was compiled, so the two halves come from different sources.
std::string EngineVersion() {
  return strfmt::Sprintf("V8 %s (libnode %d.%d.%d)", v8::V8::GetVersion(), NODE_MAJOR_VERSION,
                         NODE_MINOR_VERSION, NODE_PATCH_VERSION);
}

// Builds the VM in an inner block, so the handles, the engine's lock and the gate are given back
// before AttachCrc runs. On an early error return those locals also go first and `state` last,
// which lets the state outlive everything that refers to it.
errors::Result<std::unique_ptr<Vm>> GetVm(Isolation isolation) {
  auto& engine = detail::Engine::Get();
  auto state = std::make_unique<detail::VmState>();
  state->own_isolate = isolation == Isolation::kOwn;
  state->instance = state->own_isolate ? engine.OwnInstance() : engine.SharedInstance();
  state->isolate = state->instance->isolate;
  // Borrowed from the instance and possibly null, hence the checks before each Acquire.
  state->gate = state->instance->gate.get();
  v8::Isolate* isolate = state->isolate;
  {
    // The gate is taken before the engine's lock, the order RunUnlocked also follows when it comes
    // back. With the two orders mixed, one thread could hold the lock and wait for the gate while
    // another did the reverse.
    if (state->gate != nullptr) state->gate->Acquire(nullptr);
    detail::GateTurn turn(state->gate);
    v8::Locker locker(isolate);
    v8::Isolate::Scope isolate_scope(isolate);
    v8::HandleScope handles(isolate);
    // Begins with the libraries and their aliases from the start-up image.
    v8::Local<v8::Context> context = v8::Context::New(isolate);
    v8::Context::Scope context_scope(context);
    // Set before the installers run, so that code which has only the context can find its VM. The
    // raw pointer stays good when `state` is moved into the Vm below, because only the unique_ptr
    // moves and not the object.
    context->SetAlignedPointerInEmbedderData(detail::kVmSlot, state.get());
    state->context.Reset(isolate, context);
    detail::InstallLazyLibraries(isolate, context);
    if (auto err = detail::InstallGlobals(*state, context)) {
      return errors::WrapResponseWithField(err, 400, "", 100040001, json::Value(), "");
    }
    if (const auto& err = engine.library_error()) {
      return errors::WrapResponseWithField(err, 400, "", 100040002, json::Value(), "");
    }
    // Both installers run before a caller's script can enter the context, so they meet the
    // builtins as the VM began with them.
    detail::InstallExportEncoder(*state, context);
    detail::InstallBufferFastPaths(*state, context);
  }
  std::unique_ptr<Vm> vm(new Vm(std::move(state)));
  std::ignore = AttachCrc(*vm);  // a VM without crc is still usable
  return vm;
}

// GetVm ignores a failed AttachCrc, so the global is looked up here and attaching is tried once
// more; a second failure is ignored too. The scope closes before `callback` runs, which therefore
// has to enter the VM itself. An error from the callback destroys the VM and is returned in its
// place.
errors::Result<std::unique_ptr<Vm>> GetVmCallback(const std::function<errors::Error(Vm&)>& callback,
                                                  Isolation isolation) {
  auto vm = GetVm(isolation);
  if (!vm.ok()) return vm.error();
  {
    Scope scope(**vm, logger::Context());
    if (scope.IsUndefined(scope.Global("crc"))) std::ignore = AttachCrc(**vm);
  }
  if (callback) {
    if (auto err = callback(**vm)) return err;
  }
  return std::move(vm).value();
}

// Takes MiB and stores bytes, with 0 raised to 1: both 0 and 1 give 1048576.
void SetHeapLimit(std::size_t mib) {
  detail::Engine::Get().SetHeapLimit(std::max<std::size_t>(mib, 1) << 20);
}

std::size_t HeapLimit() {
  return detail::Engine::Get().heap_limit() >> 20;
}

// Zero means no limit, stored as SIZE_MAX, the value RoomToMake tests for.
void SetMemoryBudget(std::size_t mib) {
  detail::MemoryBudget::Get().SetLimit(mib == 0 ? SIZE_MAX : mib << 20);
}

std::size_t ScriptMemoryHeld() {
  return detail::MemoryBudget::Get().held();
}

// Tells whether one more VM fits beside `under_way` others still being made, each reckoned at
// twice the heap limit. With a budget of 4096 MiB, 1024 held and a heap limit of 256, the ceiling
// is 512 and 3072 / 512 = 6, so 5 under way pass and 6 do not. With none under way the answer is
// yes even if the budget is spent, so work cannot come to a standstill.
bool RoomToMake(std::size_t under_way) {
  if (under_way == 0) return true;
  const detail::MemoryBudget& budget = detail::MemoryBudget::Get();
  const std::size_t limit = budget.limit();
  if (limit == SIZE_MAX) return true;
  // A top level cut at its ceiling has taken about as much again by then (the engine lets the
  // allocation under way finish first).
  const std::size_t ceiling = 2 * detail::Engine::Get().heap_limit();
  const std::size_t held = budget.held();
  // The first test also guards the unsigned subtraction, which would wrap to a huge number once
  // more is held than the limit.
  return held < limit && (limit - held) / ceiling > under_way;
}

void ReleaseMemory() {
  detail::Engine::Get().CollectGarbage();
}

const logger::Context& Scope::context() {
  return detail::ScopeStateOf(*this)->ctx;
}

bool Dropped(Vm& vm) {
  return vm.state_->life.dropped();
}

bool OwnInstance(Vm& vm) {
  return vm.state_->own_isolate;
}

// Compares identity, not settings: VMs with the same instance share its isolate, gate and heap
// limit.
bool SameInstance(Vm& a, Vm& b) {
  return a.state_->instance == b.state_->instance;
}

VmBatch::VmBatch() : id_(detail::Engine::Get().NewBatch()) {}

VmBatch::~VmBatch() {
  detail::Engine::Get().EndBatch(id_);
}

// Remembers the batch it replaces, so members can nest: inside B within A the current batch is B,
// and A again afterwards. They must end in the reverse order of their making.
VmBatch::Member::Member(const VmBatch& batch) : was_(detail::CurrentBatch()) {
  detail::CurrentBatch() = batch.id_;
}

VmBatch::Member::~Member() {
  detail::CurrentBatch() = was_;
}

// A running total, so the share of a single call is the difference of two readings. RunUnlocked
// adds to it after the gate and lock are back, so the wait to get them counts as well.
std::chrono::steady_clock::duration TimeOutside(Vm& vm) {
  return vm.state_->outside;
}

// Enters no scope and waits for no gate, so it can be called while another thread is running the
// VM. If the VM is inside RunUnlocked at that moment, the stop is reported when the wait returns.
void Interrupt(Vm& vm) {
  detail::VmState& state = *vm.state_;
  state.life.Stop(state.isolate);
}

std::string SharedThreadError::Text() const {
  return strfmt::Sprintf("未设时限的脚本调用占用共享线程超过%ds, 且有其他设备表在等待, 已中止",
                         kSharedCallSlice.count());
}

std::string MemoryLimitError::Text() const {
  if (process_wide_) return strfmt::Sprintf("脚本内存超限: 全部脚本共用上限=%dMiB", limit_mib_);
  return strfmt::Sprintf("脚本内存超限: 上限=%dMiB", limit_mib_);
}

// ---- pin ----

struct Pin::Held {
  explicit Held(v8::Isolate* isolate) : locker(isolate), entered(isolate) {}
  // Declared first so that it is released last: an isolate must be entered and left by the thread
  // that holds its lock.
  v8::Locker locker;
  v8::Isolate::Scope entered;
};

// Holds the lock across several scopes, whose own lockers then merely re-enter it. On a shared
// instance this would shut out the other VMs, so there `held_` stays null and the pin does
// nothing. It has to be destroyed on the thread that made it.
Pin::Pin(Vm& vm) {
  if (vm.state_->own_isolate) held_ = std::make_unique<Held>(vm.state_->isolate);
}
// Defined here because Held is complete only in this file, and the unique_ptr needs the full type
// to delete it.
Pin::~Pin() = default;

// ---- scope ----

Scope::Scope(Vm& vm, const logger::Context& ctx) : vm_(vm) {
  // `ctx` is not consulted for this wait, unlike in Enter. The gate keeps a depth, so a scope
  // nested on the thread that already holds it does not block itself.
  if (vm.state_->gate != nullptr) vm.state_->gate->Acquire(nullptr);
  s_ = std::make_unique<ScopeState>(*vm.state_, ctx);
}

// The Entered tag says that EnterWith has already acquired the gate; acquiring it here would count
// the turn twice.
Scope::Scope(Vm& vm, const logger::Context& ctx, Entered)
    : vm_(vm), s_(std::make_unique<ScopeState>(*vm.state_, ctx)) {}

errors::Result<std::unique_ptr<Scope>> Scope::Enter(Vm& vm, const logger::Context& ctx) {
  return EnterWith(vm, ctx, false);
}

// `ctx` limits only the wait for the gate. `run` is called once the gate is held and supplies the
// context for the work, so a time limit it creates does not include the queueing.
errors::Result<std::unique_ptr<Scope>> Scope::Enter(Vm& vm, const logger::Context& ctx,
                                                    const std::function<logger::Context()>& run) {
  return EnterWith(vm, ctx, false, &run);
}

// A busy gate is not an error: the result is then ok but holds a null pointer, so callers must
// check both.
errors::Result<std::unique_ptr<Scope>> Scope::TryEnter(Vm& vm, const logger::Context& ctx) {
  return EnterWith(vm, ctx, true);
}

// Refuses a dropped VM and a finished context before touching the gate, so neither has to queue to
// learn of it. A null gate skips both ways of acquiring.
errors::Result<std::unique_ptr<Scope>> Scope::EnterWith(
    Vm& vm, const logger::Context& ctx, bool try_only,
    const std::function<logger::Context()>* run) {
  detail::Gate* gate = vm.state_->gate;
  if (vm.state_->life.dropped()) {
    return errors::Error(
        std::make_shared<MemoryLimitError>(vm.state_->instance->limit >> 20, true));
  }
  if (ctx.Done()) return detail::InterruptedError(ctx);
  if (gate != nullptr && try_only && !gate->TryAcquire()) return std::unique_ptr<Scope>();
  if (gate != nullptr && !try_only && !gate->Acquire(&ctx)) {
    // A deadline that passes in the queue means the script never started, which is reported as a
    // busy instance. Other cancellations, and a context already done on arrival, come out as an
    // interruption.
    if (ctx.Err().Is(logger::ErrDeadlineExceeded())) {
      return errors::Error(std::make_shared<InstanceBusyError>());
    }
    return detail::InterruptedError(ctx);
  }
  return std::unique_ptr<Scope>(new Scope(vm, run != nullptr ? (*run)() : ctx, Entered{}));
}

Scope::~Scope() = default;

// `fn` must not touch script values, since the engine's lock may be released around it. False
// means the script must not go on, but does not say whether `fn` ran: RunUnlocked can refuse
// before calling it or be stopped afterwards.
bool Scope::Unlocked(const std::function<void()>& fn) {
  return detail::RunUnlocked(*s_, fn);
}

// Compiles and runs in one guarded step, then updates the memory figures before looking at the
// result, so a script that fails halfway still has what it left counted.
errors::Result<Value> Scope::Run(std::string_view name, std::string_view source) {
  v8::Isolate* isolate = s_->isolate();
  // Scripts run as a whole are the VM's setup: what they leave is its baseline.
  v8::HeapStatistics before, after;
  isolate->GetHeapStatistics(&before);
  auto result = s_->Guarded([&]() -> v8::MaybeLocal<v8::Value> {
    v8::ScriptOrigin origin(isolate, Str(isolate, name));
    v8::ScriptCompiler::Source src(Str(isolate, source), origin);
    v8::Local<v8::Script> script;
    // The empty result leaves the syntax error pending for Guarded to report.
    if (!v8::ScriptCompiler::Compile(s_->context, &src).ToLocal(&script)) return {};
    return script->Run(s_->context);
  });
  isolate->GetHeapStatistics(&after);
  // What a setup leaves counts at once, not at the next collection: VMs are placed by it.
  detail::MemoryBudget::Get().SetHeap(*s_->vm.instance, after.used_heap_size());
  // A collection during the run can shrink the heap, and the unsigned difference would then wrap.
  // Going from 10 to 14 MiB adds 4 to the baseline; going from 14 to 12 adds nothing.
  if (after.used_heap_size() > before.used_heap_size()) {
    s_->vm.baseline += after.used_heap_size() - before.used_heap_size();
  }
  if (!result.ok()) return result.error();
  return ScopeState::Out(*result);
}

// Calls with undefined as `this`. An empty Value among the arguments is passed as undefined,
// because the engine accepts no empty handles.
errors::Result<Value> Scope::Call(Value fn, std::span<const Value> args) {
  v8::Local<v8::Value> f = ScopeState::In(fn);
  if (f.IsEmpty() || !f->IsFunction()) return errors::New("not a function");
  std::vector<v8::Local<v8::Value>> argv;
  argv.reserve(args.size());
  for (Value a : args)
    argv.push_back(a.empty() ? v8::Undefined(s_->isolate()).As<v8::Value>() : ScopeState::In(a));
  auto result = s_->Guarded([&] {
    return f.As<v8::Function>()->Call(s_->context, v8::Undefined(s_->isolate()),
                                      static_cast<int>(argv.size()), argv.data());
  });
  if (!result.ok()) return result.error();
  return ScopeState::Out(*result);
}

// A missing name and a failed read both give undefined, so the caller cannot tell them apart.
Value Scope::Global(std::string_view name) {
  v8::Local<v8::Value> v;
  if (!s_->context->Global()->Get(s_->context, detail::Name(s_->isolate(), name)).ToLocal(&v)) {
    return Undefined();
  }
  return ScopeState::Out(v);
}

// An ordinary assignment: a setter on the global object runs and may throw, which becomes the
// returned error. Set below defines the property instead.
errors::Error Scope::SetGlobal(std::string_view name, Value value) {
  v8::TryCatch tc(s_->isolate());
  v8::Local<v8::Value> v =
      value.empty() ? v8::Undefined(s_->isolate()).As<v8::Value>() : ScopeState::In(value);
  if (s_->context->Global()->Set(s_->context, Str(s_->isolate(), name), v).IsNothing()) {
    return detail::ExceptionError(s_->isolate(), tc);
  }
  return {};
}

// Looks along the prototype chain, but only for objects: asking the string "abc" for its length
// gives undefined.
Value Scope::Get(Value object, std::string_view name) {
  v8::Local<v8::Value> o = ScopeState::In(object);
  if (o.IsEmpty() || !o->IsObject()) return Undefined();
  v8::TryCatch tc(s_->isolate());  // a throwing getter reads as undefined
  v8::Local<v8::Value> v;
  if (!o.As<v8::Object>()->Get(s_->context, detail::Name(s_->isolate(), name)).ToLocal(&v)) {
    return Undefined();
  }
  return ScopeState::Out(v);
}

Value Scope::Undefined() {
  return ScopeState::Out(v8::Undefined(s_->isolate()));
}
Value Scope::Null() {
  return ScopeState::Out(v8::Null(s_->isolate()));
}
Value Scope::String(std::string_view text) {
  return ScopeState::Out(Str(s_->isolate(), text));
}
Value Scope::Number(double n) {
  return ScopeState::Out(v8::Number::New(s_->isolate(), n));
}
Value Scope::Boolean(bool b) {
  return ScopeState::Out(v8::Boolean::New(s_->isolate(), b));
}
Value Scope::Object() {
  return ScopeState::Out(v8::Object::New(s_->isolate()));
}
// Only creates the error object; nothing is thrown.
Value Scope::ErrorObject(std::string_view message) {
  return ScopeState::Out(v8::Exception::Error(Str(s_->isolate(), message)));
}

namespace {

// The entry point for functions made by Scope::Function; the External carries the Native record.
// `fn` sees a blank context in its scope, not the one of the call that led here.
void CallNative(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* native = static_cast<detail::VmState::Native*>(info.Data().As<v8::External>()->Value());
  // A nested scope on the running VM: the engine lock is re-entrant, and its handles live in
  // this call's handle scope.
  Scope scope(*native->vm, logger::Context());
  std::vector<Value> args(static_cast<size_t>(info.Length()));
  for (int i = 0; i < info.Length(); ++i) args[static_cast<size_t>(i)] = ScopeState::Out(info[i]);
  Value result = native->fn(scope, std::span<const Value>(args));
  // With an empty result the return value is left alone, and the script sees undefined.
  if (!result.empty()) info.GetReturnValue().Set(ScopeState::In(result));
}

}  // namespace

// The function holds a raw pointer to its Native record. Owning the records through unique_ptr
// keeps their addresses fixed when the vector grows, and a record must stay as long as a script
// could still call the function. The record also points to the Vm, which must therefore not move.
Value Scope::Function(std::string_view name, NativeFunction fn) {
  auto& natives = s_->vm.natives;
  natives.push_back(
      std::make_unique<detail::VmState::Native>(detail::VmState::Native{&vm_, std::move(fn)}));
  auto data = v8::External::New(s_->isolate(), natives.back().get());
  v8::Local<v8::Function> f;
  if (!v8::Function::New(s_->context, &CallNative, data).ToLocal(&f)) return Undefined();
  f->SetName(Str(s_->isolate(), name));
  return ScopeState::Out(f);
}

// Stores the value in a handle that outlives the scope and returns its position, 0 for the first.
// The index means something only on this VM, and removing an entry would shift the later ones.
size_t Scope::Keep(Value v) {
  s_->vm.kept.emplace_back(
      s_->isolate(), v.empty() ? v8::Undefined(s_->isolate()).As<v8::Value>() : ScopeState::In(v));
  return s_->vm.kept.size() - 1;
}

Value Scope::Kept(size_t index) {
  if (index >= s_->vm.kept.size()) return Undefined();
  return ScopeState::Out(s_->vm.kept[index].Get(s_->isolate()));
}

// Defines an own data property, so setters on the prototype chain do not run.
errors::Error Scope::Set(Value object, std::string_view name, Value value) {
  v8::Local<v8::Value> o = ScopeState::In(object);
  if (o.IsEmpty() || !o->IsObject()) return errors::New("not an object");
  v8::TryCatch tc(s_->isolate());
  v8::Local<v8::Value> v =
      value.empty() ? v8::Undefined(s_->isolate()).As<v8::Value>() : ScopeState::In(value);
  if (!o.As<v8::Object>()
           ->CreateDataProperty(s_->context, Str(s_->isolate(), name), v)
           .FromMaybe(false)) {
    // Failure comes in two forms: a thrown exception, say from a proxy's trap, or a plain refusal,
    // as by a frozen object, which leaves nothing to catch.
    return tc.HasCaught() ? detail::ExceptionError(s_->isolate(), tc)
                          : errors::New("property cannot be defined");
  }
  return {};
}

bool Scope::IsString(Value v) {
  return !v.empty() && ScopeState::In(v)->IsString();
}
bool Scope::IsArray(Value v) {
  return !v.empty() && ScopeState::In(v)->IsArray();
}
// Works by exclusion, so class instances, proxies and boxed strings pass too. This is looser than
// the prototype test in values.cc.
bool Scope::IsPlainObject(Value v) {
  if (v.empty()) return false;
  v8::Local<v8::Value> x = ScopeState::In(v);
  if (!x->IsObject() || x->IsArray() || x->IsFunction() || x->IsArrayBufferView() ||
      x->IsArrayBuffer() || x->IsDate() || x->IsRegExp() || x->IsMap() || x->IsSet() ||
      x->IsPromise() || x->IsNativeError()) {
    return false;
  }
  return true;
}
// Counts inherited names, so an ordinary object has "toString". A proxy's trap that throws reads
// as false.
bool Scope::Has(Value object, std::string_view name) {
  v8::Local<v8::Value> o = ScopeState::In(object);
  if (o.IsEmpty() || !o->IsObject()) return false;
  v8::TryCatch tc(s_->isolate());
  return o.As<v8::Object>()->Has(s_->context, detail::Name(s_->isolate(), name)).FromMaybe(false);
}

errors::Error SetLogger(Vm& vm, log::Log log) {
  detail::VmState& state = *detail::VmStateOf(vm);
  Scope scope(vm, logger::Context());
  auto* s = detail::ScopeStateOf(scope);
  // Earlier logs stay in the list, so a logger object that a script saved before the change still
  // has its log. The unique_ptr keeps the address given to the new object steady.
  state.logs.push_back(std::make_unique<log::Log>(std::move(log)));
  auto obj = detail::NewLoggerObject(s->context, *state.logs.back());
  v8::TryCatch tc(s->isolate());
  if (s->context->Global()->Set(s->context, Str(s->isolate(), "logger"), obj).IsNothing()) {
    return detail::ExceptionError(s->isolate(), tc);
  }
  return {};
}

// Assigns without entering the VM, so it must not coincide with a script that is logging on
// another thread.
void SetConsoleSink(Vm& vm, std::shared_ptr<log::Sink> sink) {
  detail::VmStateOf(vm)->console_sink = std::move(sink);
}

Value Scope::FromJson(const json::Value& v) {
  return ScopeState::Out(detail::Import(s_->isolate(), s_->context, v));
}
// Tries the quick encoder first and walks the value with the general export only if that yields
// nothing.
json::Value Scope::Export(Value v) {
  if (auto fast = detail::FastExport(*s_, ScopeState::In(v))) return std::move(*fast);
  // A getter that throws reads as missing; its exception stays here.
  v8::TryCatch tc(s_->isolate());
  return detail::Export(s_->isolate(), s_->context, ScopeState::In(v));
}
std::string Scope::ToText(Value v) {
  v8::TryCatch tc(s_->isolate());
  return detail::Utf8(s_->isolate(), ScopeState::In(v));
}
bool Scope::IsFunction(Value v) {
  return !v.empty() && ScopeState::In(v)->IsFunction();
}
bool Scope::IsUndefined(Value v) {
  return v.empty() || ScopeState::In(v)->IsUndefined();
}

// ---- buffers ----

namespace detail {

// Rejects undefined, null and NaN only; 0, false and the empty string are valid.
bool IsValid(v8::Local<v8::Value> v) {
  if (v.IsEmpty() || v->IsUndefined() || v->IsNull()) return false;
  return !(v->IsNumber() && std::isnan(v.As<v8::Number>()->Value()));
}

// Merely asks whether a buffer property exists, inherited or own. Whether it is an ArrayBuffer is
// checked by BufferBytes.
bool IsBuffer(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> v) {
  if (!IsValid(v) || !v->IsObject()) return false;
  v8::TryCatch tc(isolate);
  return v.As<v8::Object>()
      ->Has(context, detail::KeyOf(isolate, detail::Key::kBuffer))
      .FromMaybe(false);
}

// Returns a view into the ArrayBuffer's own memory, without copying. Use or copy it before script
// runs again or the scope ends, since the memory lasts no longer than the buffer. The error codes
// tell apart a non-object, a missing buffer, a buffer of another type and a range outside it.
errors::Result<std::span<const std::uint8_t>> BufferBytes(v8::Isolate* isolate,
                                                          v8::Local<v8::Context> context,
                                                          v8::Local<v8::Value> v) {
  if (v.IsEmpty() || !v->IsObject()) return errors::New400Response(100040007, "参数格式非Object");
  auto obj = v.As<v8::Object>();
  v8::TryCatch tc(isolate);
  if (!obj->Has(context, detail::KeyOf(isolate, detail::Key::kBuffer)).FromMaybe(false)) {
    return errors::New400Response(100040008, "未找到buffer");
  }
  v8::Local<v8::Value> buffer;
  if (!obj->Get(context, detail::KeyOf(isolate, detail::Key::kBuffer)).ToLocal(&buffer) ||
      !buffer->IsArrayBuffer()) {
    return errors::New400Response(100040009, "参数格式非arrayBuffer");
  }
  auto ab = buffer.As<v8::ArrayBuffer>();
  const auto size = static_cast<std::int64_t>(ab->ByteLength());
  // A missing or unreadable key gives -1, which the range test below refuses. A value that does
  // not convert to a number gives 0.
  auto integer = [&](Key key) -> std::int64_t {
    auto name = KeyOf(isolate, key);
    if (!obj->Has(context, name).FromMaybe(false)) return -1;
    v8::Local<v8::Value> p;
    if (!obj->Get(context, name).ToLocal(&p)) return -1;
    return p->IntegerValue(context).FromMaybe(0);
  };
  const std::int64_t offset = integer(Key::kOffset);
  const std::int64_t length = integer(Key::kLength);
  // In a buffer of 8192 bytes, offset 16 with length 8 ends at 24 and passes, while offset 8190
  // with length 4 ends at 8194 and is refused. The offset must lie strictly inside, so even a zero
  // length at the very end fails.
  if (offset >= 0 && length >= 0 && offset < size && offset + length <= size) {
    return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(ab->Data()) + offset,
                                         static_cast<size_t>(length));
  }
  json::Object data;
  data.Set("offset", json::Value(offset));
  data.Set("length", json::Value(length));
  return errors::NewResponseWithField(400, "", 100040010, json::Value(std::move(data)),
                                      "offset %d 或 length %d 超出 buffer 大小", offset, length);
}

}  // namespace detail

bool IsValid(Scope&, Value value) {
  return !value.empty() && detail::IsValid(ScopeState::In(value));
}

bool IsBuffer(Scope& scope, Value value) {
  if (value.empty()) return false;
  auto* s = detail::ScopeStateOf(scope);
  return detail::IsBuffer(s->isolate(), s->context, ScopeState::In(value));
}

// An empty Value is handed on as an empty handle, which BufferBytes reports as a non-object.
errors::Result<std::span<const std::uint8_t>> BufferToBytes(Scope& scope, Value value) {
  auto* s = detail::ScopeStateOf(scope);
  return detail::BufferBytes(s->isolate(), s->context,
                             value.empty() ? v8::Local<v8::Value>() : ScopeState::In(value));
}

// Copies the bytes on either path, so the caller's span need not outlive the call. Without the
// captured prototype it calls the `from` of whatever Buffer the script's globals hold now.
errors::Result<Value> BytesToBuffer(Scope& scope, std::span<const std::uint8_t> bytes) {
  auto* s = detail::ScopeStateOf(scope);
  v8::Isolate* isolate = s->isolate();
  v8::TryCatch tc(isolate);
  if (const auto& o = s->vm.originals; !o.buffer_prototype.IsEmpty()) {
    // What the library's Buffer.from makes of a list of bytes, made with the builtins and the
    // prototype the VM began with, whatever the script did to its globals since.
    // The engine ends the process when a backing store cannot be had: the ceiling is asked
    // first.
    if (!s->vm.instance->allocator->Fits(bytes.size())) {
      return errors::Error(std::make_shared<MemoryLimitError>(s->vm.instance->limit >> 20, false));
    }
    auto store = detail::NativeStore(bytes.size());
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(store->Data(), bytes.data(), bytes.size());
    auto ab = v8::ArrayBuffer::New(isolate, std::move(store));
    auto view = v8::Uint8Array::New(ab, 0, bytes.size());
    // Swapping the prototype is what turns the plain Uint8Array into a Buffer with the library's
    // methods.
    if (!view->SetPrototype(s->context, o.buffer_prototype.Get(isolate)).FromMaybe(false)) {
      return errors::New400Response(100040012, "未加载Buffer from方法");
    }
    return ScopeState::Out(view);
  }
  v8::Local<v8::Object> object;
  v8::Local<v8::Value> from;
  {
    v8::Local<v8::Value> buffer;
    if (!s->context->Global()->Get(s->context, detail::Name(isolate, "Buffer")).ToLocal(&buffer) ||
        buffer->IsUndefined()) {
      return errors::New400Response(100040011, "未加载Buffer");
    }
    if (!buffer->ToObject(s->context).ToLocal(&object) ||
        !object->Get(s->context, detail::KeyOf(isolate, detail::Key::kFrom)).ToLocal(&from) ||
        from->IsUndefined()) {
      return errors::New400Response(100040012, "未加载Buffer from方法");
    }
  }
  if (!from->IsFunction()) {
    return errors::New400Response(100040013, "Buffer from方法类型非FunctionCall");
  }
  // An array-like list of numbers 0-255 that Buffer.from copies. Small integers need no
  // allocation, and the list is made in one call.
  std::vector<v8::Local<v8::Value>> numbers(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) numbers[i] = v8::Integer::New(isolate, bytes[i]);
  v8::Local<v8::Value> arg = v8::Array::New(isolate, numbers.data(), numbers.size());
  // Guarded because this runs script code; Buffer itself is passed as `this`, as in a normal
  // method call.
  auto result =
      s->Guarded([&] { return from.As<v8::Function>()->Call(s->context, object, 1, &arg); });
  if (!result.ok()) return result.error();
  return ScopeState::Out(*result);
}

// Passes the bytes and the call to a captured script function in one crossing. An empty optional
// means this way is not available and no script has run, so the caller can still take the ordinary
// way through BytesToBuffer and Call. Once the helper has been called, its outcome is final,
// whether value or error.
std::optional<errors::Result<Value>> CallWithBuffer(Scope& scope, Value fn,
                                                    std::span<const Value> args,
                                                    std::span<const std::uint8_t> bytes,
                                                    json::Value* exported) {
  auto* s = detail::ScopeStateOf(scope);
  const auto& o = s->vm.originals;
  v8::Isolate* isolate = s->isolate();
  if (o.call.IsEmpty() || args.empty() || args.size() > 2 ||
      bytes.size() > static_cast<size_t>(v8::String::kMaxLength)) {
    return std::nullopt;
  }
  v8::Local<v8::Value> f = ScopeState::In(fn);
  if (f.IsEmpty() || !f->IsFunction()) return errors::Result<Value>(errors::New("not a function"));
  v8::Local<v8::String> text;
  // Each byte becomes one character of the same code, 0xFF becoming U+00FF, so the string's length
  // equals the byte count and no value is lost.
  if (!v8::String::NewFromOneByte(isolate, bytes.data(), v8::NewStringType::kNormal,
                                  static_cast<int>(bytes.size()))
           .ToLocal(&text)) {
    return std::nullopt;
  }
  // When set, the helper returns the encoded form and the real result is fetched from slot 0 of
  // `last_result`. That slot has to be read before another such call can replace it.
  const bool with_export = exported != nullptr && !o.encode.IsEmpty();
  v8::Local<v8::Value> argv[] = {
      f,
      text,
      v8::Integer::New(isolate, static_cast<int>(args.size())),
      ScopeState::In(args[0]),
      args.size() > 1 ? ScopeState::In(args[1]) : v8::Undefined(isolate).As<v8::Value>(),
      v8::Boolean::New(isolate, with_export)};
  auto result = s->Guarded([&] {
    return o.call.Get(isolate)->Call(s->context, v8::Undefined(isolate), std::size(argv), argv);
  });
  if (!result.ok()) return errors::Result<Value>(result.error());
  v8::Local<v8::Value> out = *result;
  if (with_export) {
    const v8::Local<v8::Value> encoded = out;
    if (!o.last_result.Get(isolate)->Get(s->context, 0).ToLocal(&out)) {
      return errors::Result<Value>(errors::New("the call's result could not be read"));
    }
    // If the encoded form cannot be decoded, the real result is exported the general way, with
    // exceptions from its getters kept here.
    if (auto fast = detail::DecodeExport(*s, encoded)) {
      *exported = std::move(*fast);
    } else {
      v8::TryCatch tc(isolate);
      *exported = detail::Export(isolate, s->context, out);
    }
  } else if (exported != nullptr) {
    *exported = scope.Export(ScopeState::Out(out));
  }
  return errors::Result<Value>(ScopeState::Out(out));
}

// Built on the first call and kept for the life of the process, so the reference stays valid;
// initialisation of a function's static is thread-safe in C++.
const errors::Error& HandlerError() {
  static const errors::Error err = errors::New400Response(100040004, "脚本函数handler未找到");
  return err;
}

}  // namespace jslib
