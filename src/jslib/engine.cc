#include "jslib/engine.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "jslib/memory_budget.h"
#include "jslib/packages/embedded.h"
#include "logger/logger.h"
#include "logger/no_wait.h"
#include "strfmt/printf.h"

namespace jslib::detail {

// ---- watchdog ----

namespace {
constexpr auto kSharedRecheck = std::chrono::seconds(1);
}  // namespace

Watchdog::Watchdog() : thread_([this] { Loop(); }) {
  pthread_setname_np(thread_.native_handle(), "js-watchdog");
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::uint64_t Watchdog::Arm(v8::Isolate* isolate, logger::Clock::time_point deadline,
                            const logger::SharedSet* shared, const void* work) {
  std::uint64_t ticket;
  bool sooner;
  {
    std::lock_guard lock(mu_);
    ticket = next_++;
    entries_.emplace(ticket, Entry{isolate, deadline, shared, work});
    // The thread only needs waking when it sleeps past this deadline: calls with the usual
    // limit arm later deadlines than the one it waits for, and cost no wake-up.
    sooner = deadline < wake_at_;
  }
  if (sooner) cv_.notify_all();
  return ticket;
}

bool Watchdog::Disarm(std::uint64_t ticket, bool* by_share) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(ticket);
  if (it == entries_.end()) return false;
  const bool fired = it->second.fired;
  if (by_share != nullptr) *by_share = fired && it->second.shared != nullptr;
  entries_.erase(it);
  return fired;
}

void Watchdog::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    auto next = logger::Clock::time_point::max();
    const auto now = logger::Clock::now();
    for (auto& [ticket, e] : entries_) {
      if (e.fired) continue;
      if (e.deadline <= now && e.shared != nullptr && !e.shared->Contended(e.work)) {
        // Nobody needs the thread yet: looked at again soon, so that a waiter does not wait
        // much past the slice.
        e.deadline = now + kSharedRecheck;
      }
      if (e.deadline <= now) {
        // Under the lock, so that Disarm knows whether this happened.
        e.fired = true;
        e.isolate->TerminateExecution();
      } else {
        next = std::min(next, e.deadline);
      }
    }
    wake_at_ = next;
    if (next == logger::Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, next);
    }
    wake_at_ = logger::Clock::time_point::min();  // awake: Arm need not wake it
  }
}

// ---- natives in the start-up image ----

namespace {

// crypto.getRandomValues(typedArray): filled from OpenSSL, so that libraries that need random
// bytes (CryptoJS's salts and IVs) get strong ones.
void GetRandomValues(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  if (info.Length() < 1 || !info[0]->IsArrayBufferView()) {
    isolate->ThrowException(v8::Exception::TypeError(
        Str(isolate, "crypto.getRandomValues: argument is not a typed array")));
    return;
  }
  auto view = info[0].As<v8::ArrayBufferView>();
  const std::size_t n = view->ByteLength();
  if (n > 65536) {
    isolate->ThrowException(v8::Exception::RangeError(
        Str(isolate, "crypto.getRandomValues: more than 65536 bytes asked for")));
    return;
  }
  auto* data = static_cast<unsigned char*>(view->Buffer()->Data()) + view->ByteOffset();
  if (n > 0 && RAND_bytes(data, static_cast<int>(n)) != 1) {
    isolate->ThrowException(
        v8::Exception::Error(Str(isolate, "crypto.getRandomValues: no random bytes available")));
    return;
  }
  info.GetReturnValue().Set(info[0]);
}

const std::intptr_t kExternalReferences[] = {
    reinterpret_cast<std::intptr_t>(&GetRandomValues),
    0,
};

}  // namespace

// ---- engine ----

// Never destroyed: VMs, V8's background threads and its allocator may all still be in use while
// static objects are torn down at exit, and tearing V8 down under them crashes.
Engine& Engine::Get() {
  static Engine* engine = new Engine();
  return *engine;
}

Watchdog& Engine::watchdog() {
  static Watchdog dog;
  return dog;
}

Engine::Engine() {
  // Engine flags for diagnosis, e.g. "--trace-gc"; not needed in normal operation.
  if (const char* flags = std::getenv("MQTT_DRIVER_V8_FLAGS")) v8::V8::SetFlagsFromString(flags);
  // No WebAssembly in scripts: its memory lives outside the heap and the array buffers'
  // allocator, where no ceiling reaches it, and no script of ours needs it. After the flags above,
  // which may not turn it back on.
  v8::V8::SetFlagsFromString("--no-expose-wasm");
  v8::V8::InitializeICU();
  platform_ = v8::platform::NewDefaultPlatform();
  v8::V8::InitializePlatform(platform_.get());
  v8::V8::Initialize();
  allocator_.reset(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
  heap_limit_.store(kDefaultHeapMiB << 20);
  MakeImage();
}

// The start-up image holds what every VM needs at once (bcd, Buffer, crypto) with its compiled
// code, so each VM begins from a copy of it instead of running the bundles again. The other six
// libraries, lodash included, cost more memory in every VM than they cost time to run when
// used, and most scripts never touch them: their compiled code is kept, and a VM runs one the
// first time a script reads its global.
void Engine::MakeImage() {
  struct Lazy {
    const char* global;
    const char* alias;
  };
  const std::map<std::string_view, Lazy> lazy = {
      {"packages/crypto-js.js", {"cryptoJs", "CryptoJS"}},
      {"packages/moment.js", {"moment", ""}},
      {"packages/xml-js.js", {"xmlJs", ""}},
      {"packages/formulajs.js", {"formulajsformulajs", "formulajs"}},
      {"packages/iconv-lite.js", {"iconvLite", "iconv"}},
      {"packages/lodash.js", {"lodash", "_"}},
  };
  v8::SnapshotCreator creator(kExternalReferences);
  v8::Isolate* isolate = creator.GetIsolate();
  {
    v8::HandleScope handles(isolate);
    v8::Local<v8::Context> context = v8::Context::New(isolate);
    v8::Context::Scope context_scope(context);
    auto crypto = v8::Object::New(isolate);
    auto random =
        v8::FunctionTemplate::New(isolate, &GetRandomValues)->GetFunction(context).ToLocalChecked();
    std::ignore = crypto->Set(context, Str(isolate, "getRandomValues"), random);
    std::ignore = context->Global()->Set(context, Str(isolate, "crypto"), crypto);

    for (const auto& file : packages::Bundles()) {
      if (file.data.empty()) {
        logger::Fatalf("read %s err,%s", file.path, "empty file");
      }
      auto it = lazy.find(file.path);
      std::string wrapped;
      if (it != lazy.end()) {
        wrapped =
            "(function () {\n" + std::string(file.data) + "\nreturn " + it->second.global + ";\n})";
      }
      v8::TryCatch tc(isolate);
      v8::ScriptOrigin origin(isolate, Str(isolate, file.path));
      v8::ScriptCompiler::Source source(Str(isolate, wrapped.empty() ? file.data : wrapped),
                                        origin);
      v8::Local<v8::Script> script;
      if (!v8::ScriptCompiler::Compile(context, &source).ToLocal(&script)) {
        logger::Fatalf("compile %s err,%s", file.path, ExceptionError(isolate, tc).Text());
      }
      if (it != lazy.end()) {
        std::unique_ptr<v8::ScriptCompiler::CachedData> code(
            v8::ScriptCompiler::CreateCodeCache(script->GetUnboundScript()));
        lazy_.push_back(
            LazyLibrary{file.path, it->second.global, it->second.alias, std::move(wrapped),
                        std::vector<std::uint8_t>(code->data, code->data + code->length)});
        continue;
      }
      if (library_error_) continue;
      if (script->Run(context).IsEmpty()) library_error_ = ExceptionError(isolate, tc);
    }
    if (!library_error_) {
      v8::TryCatch tc(isolate);
      auto alias =
          v8::Script::Compile(context, Str(isolate, "Buffer = Buffer.Buffer;")).ToLocalChecked();
      if (alias->Run(context).IsEmpty()) library_error_ = ExceptionError(isolate, tc);
    }
    creator.SetDefaultContext(context);
  }
  image_ = creator.CreateBlob(v8::SnapshotCreator::FunctionCodeHandling::kKeep);
  CheckLazyLibraries();
}

// Runs every lazy library once, so that one that cannot run fails GetVm as the eager ones do.
void Engine::CheckLazyLibraries() {
  if (library_error_) return;
  v8::Isolate* isolate = NewIsolate();
  {
    v8::Locker locker(isolate);
    v8::Isolate::Scope isolate_scope(isolate);
    v8::HandleScope handles(isolate);
    auto context = v8::Context::New(isolate);
    v8::Context::Scope context_scope(context);
    for (size_t i = 0; i < lazy_.size() && !library_error_; ++i) {
      v8::TryCatch tc(isolate);
      if (RunLazyLibrary(isolate, context, lazy_, i).IsEmpty()) {
        library_error_ = ExceptionError(isolate, tc);
      }
    }
    delete static_cast<IsolateData*>(isolate->GetData(0));
    isolate->SetData(0, nullptr);
  }
  isolate->Dispose();
}

v8::MaybeLocal<v8::Value> RunLazyLibrary(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                         const std::vector<LazyLibrary>& libs, size_t index) {
  const LazyLibrary& lib = libs[index];
  auto& scripts = IsolateData::Of(isolate).lazy_scripts;
  if (scripts.size() <= index) scripts.resize(libs.size());
  if (scripts[index].IsEmpty()) {
    auto* code =
        new v8::ScriptCompiler::CachedData(lib.code.data(), static_cast<int>(lib.code.size()));
    v8::ScriptOrigin origin(isolate, Str(isolate, lib.path));
    v8::ScriptCompiler::Source source(Str(isolate, lib.wrapped), origin, code);  // owns `code`
    v8::Local<v8::UnboundScript> unbound;
    if (!v8::ScriptCompiler::CompileUnboundScript(isolate, &source,
                                                  v8::ScriptCompiler::kConsumeCodeCache)
             .ToLocal(&unbound)) {
      return {};
    }
    scripts[index].Reset(isolate, unbound);
  }
  v8::Local<v8::Value> fn;
  if (!scripts[index].Get(isolate)->BindToCurrentContext()->Run(context).ToLocal(&fn) ||
      !fn->IsFunction()) {
    return {};
  }
  return fn.As<v8::Function>()->Call(context, v8::Undefined(isolate), 0, nullptr);
}

namespace {

void DefineData(v8::Local<v8::Context> context, v8::Local<v8::Name> name,
                v8::Local<v8::Value> value) {
  auto global = context->Global();
  std::ignore = global->Delete(context, name);
  std::ignore = global->CreateDataProperty(context, name, value);
}

// First read of a lazy global: run the library, then make it and its alias plain properties.
void LazyGet(v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  auto context = isolate->GetCurrentContext();
  const auto index = static_cast<size_t>(info.Data().As<v8::Integer>()->Value());
  v8::Local<v8::Value> value;
  const auto& libs = Engine::Get().lazy();
  auto& running = IsolateData::Of(isolate).lazy_running;
  if (running.size() < libs.size()) running.resize(libs.size());
  if (running[index]) return;  // read by the library itself while loading (lodash keeps `_`)
  running[index] = true;
  const bool ran = RunLazyLibrary(isolate, context, libs, index).ToLocal(&value);
  running[index] = false;
  if (!ran) return;  // the exception propagates
  const LazyLibrary& lib = libs[index];
  DefineData(context, Name(isolate, lib.global), value);
  if (!lib.alias.empty()) DefineData(context, Name(isolate, lib.alias), value);
  info.GetReturnValue().Set(value);
}

// A script that assigns the global first replaces it without running the library.
void LazySet(v8::Local<v8::Name> name, v8::Local<v8::Value> value,
             const v8::PropertyCallbackInfo<void>& info) {
  DefineData(info.GetIsolate()->GetCurrentContext(), name, value);
}

}  // namespace

void InstallLazyLibraries(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  const auto& libs = Engine::Get().lazy();
  auto global = context->Global();
  for (size_t i = 0; i < libs.size(); ++i) {
    auto data = v8::Integer::New(isolate, static_cast<int>(i));
    std::ignore =
        global->SetAccessor(context, Name(isolate, libs[i].global), &LazyGet, &LazySet, data);
    if (!libs[i].alias.empty()) {
      std::ignore =
          global->SetAccessor(context, Name(isolate, libs[i].alias), &LazyGet, &LazySet, data);
    }
  }
}

v8::Isolate* Engine::NewIsolate() {
  v8::Isolate::CreateParams params;
  params.snapshot_blob = &image_;
  params.array_buffer_allocator = allocator_.get();
  params.external_references = kExternalReferences;
  return v8::Isolate::New(params);
}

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

}  // namespace

std::shared_ptr<Instance> Engine::MakeInstance(bool own) {
  auto instance = std::make_shared<Instance>();
  instance->limit = heap_limit_.load();
  instance->allocator = std::make_unique<CappedAllocator>(instance->limit, *instance);
  if (!own) instance->gate = std::make_unique<Gate>();
  v8::Isolate::CreateParams params;
  params.snapshot_blob = &image_;
  params.array_buffer_allocator = instance->allocator.get();
  params.external_references = kExternalReferences;
  params.constraints.set_max_old_generation_size_in_bytes(instance->limit);
  instance->isolate = v8::Isolate::New(params);
  instance->isolate->AddNearHeapLimitCallback(&NearHeapLimit, instance.get());
  instance->isolate->AutomaticallyRestoreInitialHeapLimit(0.5);
  instance->isolate->AddGCEpilogueCallback(&AfterCollection, instance.get());
  MemoryBudget::Get().Add(instance);
  return instance;
}

Instance::~Instance() {
  if (isolate == nullptr) return;
  delete static_cast<IsolateData*>(isolate->GetData(0));
  isolate->SetData(0, nullptr);
  isolate->Dispose();
  MemoryBudget::Get().Remove(*this);
}

std::shared_ptr<Instance> Engine::OwnInstance() {
  return MakeInstance(true);
}

std::uint64_t& CurrentBatch() {
  thread_local std::uint64_t batch = 0;
  return batch;
}

std::uint64_t Engine::NewBatch() {
  std::lock_guard lock(shared_mu_);
  return ++lastBatch_;
}

void Engine::EndBatch(std::uint64_t batch) {
  std::lock_guard lock(shared_mu_);
  for (const auto& instance : shared_) {
    if (instance->batch == batch) instance->batch = 0;
  }
}

std::shared_ptr<Instance> Engine::SharedInstance() {
  const std::uint64_t batch = CurrentBatch();
  std::lock_guard lock(shared_mu_);
  std::shared_ptr<Instance> best;
  for (const auto& instance : shared_) {
    // Packed by the memory its VMs hold as well as by their count: an instance half full
    // keeps the rest for their growth.
    if (instance->vms >= kVmsPerInstance || instance->limit != heap_limit_.load() ||
        instance->held() >= instance->limit / 2) {
      continue;
    }
    // A batch's VMs (a start's new tables, whose top levels may run long) keep to instances of
    // their own until the batch ends: no running table waits behind them.
    if (instance->batch != batch) continue;
    // A VM that a script holds now waits for it: an idle instance first, then the emptiest.
    if (best == nullptr || (best->gate->Held() && !instance->gate->Held()) ||
        (best->gate->Held() == instance->gate->Held() && instance->vms < best->vms)) {
      best = instance;
    }
  }
  // While there are fewer instances than cores, a VM does not wait behind a busy one: VMs made
  // or run at once on several threads get instances of their own to run in parallel.
  const std::size_t floor = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  if (best == nullptr || (best->gate->Held() && shared_.size() < floor)) {
    best = MakeInstance(false);
    best->batch = batch;
    shared_.push_back(best);
  }
  ++best->vms;
  return best;
}

void Engine::Leave(const std::shared_ptr<Instance>& instance) {
  std::shared_ptr<Instance> released;
  {
    std::lock_guard lock(shared_mu_);
    if (--instance->vms > 0) return;
    // One empty instance stays for the next VM (a table's fresh VM for each answer); the
    // others give their memory back.
    const bool another_empty = std::any_of(shared_.begin(), shared_.end(), [&](const auto& i) {
      return i != instance && i->vms == 0;
    });
    if (!another_empty && instance->limit == heap_limit_.load()) return;
    auto it = std::find(shared_.begin(), shared_.end(), instance);
    if (it != shared_.end()) {
      released = std::move(*it);
      shared_.erase(it);
    }
  }
  // Disposed by the last owner, outside the lock.
}

void Engine::SetHeapLimit(std::size_t bytes) {
  heap_limit_.store(bytes);
}

void Engine::CollectGarbage() {
  std::vector<std::shared_ptr<Instance>> instances;
  {
    std::lock_guard lock(shared_mu_);
    instances = shared_;
  }
  for (const auto& instance : instances) {
    if (!instance->gate->TryAcquire()) continue;
    GateTurn turn(instance->gate.get());
    v8::Locker locker(instance->isolate);
    v8::Isolate::Scope scope(instance->isolate);
    instance->isolate->LowMemoryNotification();
  }
}

// ---- gate ----

bool Gate::Acquire(const logger::Context* ctx) {
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(mu_);
  if (depth_ > 0 && owner_ == self) {
    ++depth_;
    return true;
  }
  if (depth_ == 0) {
    owner_ = self;
    depth_ = 1;
    return true;
  }
  if (ctx != nullptr && ctx->Done()) return false;
  logger::CheckMayWait("a shared script engine instance");
  if (ctx == nullptr) {
    cv_.wait(lock, [&] { return depth_ == 0; });
  } else {
    // The context's cancellation wakes the wait, its deadline bounds it.
    std::mutex* mu = &mu_;
    lock.unlock();
    auto hook = ctx->OnCancel([this, mu] {
      { std::lock_guard wake(*mu); }
      cv_.notify_all();
    });
    lock.lock();
    const auto deadline = ctx->Deadline();
    auto free_or_done = [&] { return depth_ == 0 || ctx->Done(); };
    if (deadline) {
      cv_.wait_until(lock, *deadline, free_or_done);
    } else {
      cv_.wait(lock, free_or_done);
    }
    if (depth_ > 0) {
      lock.unlock();
      return false;  // the hook goes with the lock released: it takes mu_
    }
    owner_ = self;
    depth_ = 1;
    lock.unlock();
    return true;
  }
  owner_ = self;
  depth_ = 1;
  return true;
}

bool Gate::TryAcquire() {
  std::lock_guard lock(mu_);
  if (depth_ > 0) return false;
  owner_ = std::this_thread::get_id();
  depth_ = 1;
  return true;
}

bool Gate::Held() {
  std::lock_guard lock(mu_);
  return depth_ > 0;
}

void Gate::Release() {
  {
    std::lock_guard lock(mu_);
    if (--depth_ > 0) return;
    owner_ = std::thread::id();
  }
  cv_.notify_all();
}

int Gate::ReleaseAll() {
  int depth;
  {
    std::lock_guard lock(mu_);
    depth = std::exchange(depth_, 0);
    owner_ = std::thread::id();
  }
  cv_.notify_all();
  return depth;
}

void Gate::Reacquire(int depth) {
  Acquire(nullptr);
  std::lock_guard lock(mu_);
  depth_ = depth;
}

IsolateData& IsolateData::Of(v8::Isolate* isolate) {
  auto* data = static_cast<IsolateData*>(isolate->GetData(0));
  if (data == nullptr) {
    data = new IsolateData();  // lives as long as the isolate; freed in ~VmState for own ones
    isolate->SetData(0, data);
  }
  return *data;
}

v8::Local<v8::String> KeyOf(v8::Isolate* isolate, Key key) {
  static constexpr std::string_view kNames[] = {
      "buffer", "from",           "offset",     "length",    "Buffer",
      "Object", "setPrototypeOf", "Uint8Array", "prototype", "toString"};
  static_assert(std::size(kNames) == static_cast<size_t>(Key::kCount));
  auto& slot = IsolateData::Of(isolate).keys[static_cast<int>(key)];
  if (slot.IsEmpty()) slot.Set(isolate, Name(isolate, kNames[static_cast<int>(key)]));
  return slot.Get(isolate);
}

// ---- errors ----

errors::Error ExceptionError(v8::Isolate* isolate, const v8::TryCatch& tc) {
  if (!tc.HasCaught()) return errors::New("script error");
  std::string text = Utf8(isolate, tc.Exception());
  v8::Local<v8::Message> message = tc.Message();
  if (!message.IsEmpty()) {
    auto context = isolate->GetCurrentContext();
    text += " at " + Utf8(isolate, message->GetScriptResourceName());
    text += ":" + std::to_string(message->GetLineNumber(context).FromMaybe(0));
    text += ":" + std::to_string(message->GetStartColumn(context).FromMaybe(0) + 1);
  }
  return errors::New(text);
}

errors::Error InterruptedError(const logger::Context& ctx) {
  errors::Error cause = ctx.Err();
  return errors::New(strfmt::Sprintf(
      "脚本执行被中断: %s", cause ? cause.Text() : std::string("context deadline exceeded")));
}

// ---- VM and scope ----

void VmState::Drop() {
  // The environment may outlive the VM in the heap until a collection: the measurement must
  // not find this VM through it.
  if (!context.IsEmpty()) {
    v8::HandleScope handles(isolate);
    context.Get(isolate)->SetAlignedPointerInEmbedderData(kVmSlot, nullptr);
  }
  state = StateMap();
  modules.clear();
  kept.clear();
  console.Reset();
  noop.Reset();
  originals.call.Reset();
  originals.buffer_prototype.Reset();
  originals.encode.Reset();
  originals.encode_skip.Reset();
  originals.encode_refs.Reset();
  originals.last_result.Reset();
  originals.encode_ops.reset();
  originals.encode_nums.reset();
  context.Reset();
}

VmState::~VmState() {
  if (instance == nullptr) return;
  {
    // Through the gate, as any other user of a shared instance.
    if (gate != nullptr) gate->Acquire(nullptr);
    GateTurn turn(gate);
    v8::Locker locker(isolate);
    v8::Isolate::Scope isolate_scope(isolate);
    Drop();
    if (!own_isolate) isolate->ContextDisposedNotification();
  }
  if (!own_isolate) Engine::Get().Leave(instance);
}

namespace {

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
  // The measurement is a garbage collection and a report, each a task of the instance; a full
  // collection finishes marking at once. Bounded: a measurement that does not end is no answer.
  for (int round = 0; round < 64 && !sizes->done; ++round) {
    if (!v8::platform::PumpMessageLoop(platform, isolate)) isolate->LowMemoryNotification();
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

void VmState::Interrupt(errors::Error err) {
  auto context = isolate->GetCurrentContext();
  if (noop.IsEmpty()) {  // made on the first interruption, not with every VM
    auto fn = v8::Script::Compile(context, Str(isolate, "(function () {})"))
                  .ToLocalChecked()
                  ->Run(context)
                  .ToLocalChecked();
    noop.Reset(isolate, fn.As<v8::Function>());
  }
  interrupt = std::move(err);
  isolate->TerminateExecution();
  // Termination is only requested above; entering script code makes it take effect now.
  std::ignore = noop.Get(isolate)->Call(context, v8::Undefined(isolate), 0, nullptr);
}

namespace {

// The VM's global environment; a dropped VM gets an empty one.
v8::Local<v8::Context> ContextOf(VmState& vm) {
  if (vm.context.IsEmpty()) {
    auto fresh = v8::Context::New(vm.isolate);
    fresh->SetAlignedPointerInEmbedderData(kVmSlot, nullptr);
    vm.context.Reset(vm.isolate, fresh);
    return fresh;
  }
  return vm.context.Get(vm.isolate);
}

}  // namespace

ScopeState::ScopeState(VmState& state, const logger::Context& c)
    : turn(state.gate),
      locker(state.isolate),
      isolate_scope(state.isolate),
      collect{*state.instance},
      handles(state.isolate),
      context(ContextOf(state)),
      context_scope(context),
      ctx(c),
      vm(state),
      outer(state.active) {
  state.active = this;
}

ScopeState::~ScopeState() {
  vm.active = outer;
}

ScopeState::CollectDropped::~CollectDropped() {
  if (instance.collect.load(std::memory_order_relaxed) && instance.collect.exchange(false)) {
    instance.isolate->LowMemoryNotification();
  }
}

bool RunUnlocked(ScopeState& scope, const std::function<void()>& fn) {
  VmState& vm = scope.vm;
  if (logger::MustNotWait()) {
    // Its caller runs the message again where a wait holds up no connection.
    vm.Interrupt(errors::Error(std::make_shared<WouldWaitError>()));
    return false;
  }
  v8::Isolate* isolate = vm.isolate;
  Watchdog& dog = Engine::watchdog();
  bool by_share = false;
  if (scope.ticket != 0 && dog.Disarm(std::exchange(scope.ticket, 0), &by_share)) {
    if (by_share) vm.Interrupt(errors::Error(std::make_shared<SharedThreadError>()));
    return false;
  }
  // Another VM may run on the instance meanwhile: a stop must not terminate it.
  if (!vm.life.Leave()) return false;
  VmLife::Back back;
  struct Resume {
    VmState& vm;
    VmLife::Back& back;
    ~Resume() { back = vm.life.Return(); }
  };
  const auto t0 = std::chrono::steady_clock::now();
  if (vm.gate == nullptr) {
    Resume resume{vm, back};
    fn();
  } else {
    Resume resume{vm, back};
    v8::Unlocker unlocker(isolate);
    // Taken back before the engine's lock, also when `fn` throws.
    struct Handover {
      Gate* gate;
      int depth;
      ~Handover() { gate->Reacquire(depth); }
    } handover{vm.gate, vm.gate->ReleaseAll()};
    fn();
  }
  vm.outside += std::chrono::steady_clock::now() - t0;
  // What was asked for meanwhile comes first: the script must not go on with a state that is
  // to be released.
  if (back.stopped) {
    vm.Interrupt(errors::New("脚本执行被中断: 驱动停止"));
    return false;
  }
  if (back.drop_asked) {
    vm.Interrupt(errors::Error(std::make_shared<MemoryLimitError>(vm.instance->limit >> 20, true)));
    return false;
  }
  if (scope.ctx.Done()) {
    vm.Interrupt(InterruptedError(scope.ctx));
    return false;
  }
  if (auto deadline = scope.ctx.Deadline()) {
    scope.ticket = dog.Arm(isolate, *deadline);
  } else if (scope.shared != nullptr) {
    // The share counts from the call's start: waits do not renew it.
    scope.ticket = dog.Arm(isolate, scope.shared_until, scope.shared, scope.shared_work);
  }
  return true;
}

// ---- _state ----

v8::Local<v8::Value> StateMap::Get(v8::Isolate* isolate, const std::string& key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return {};
  return entries_[it->second].second.Get(isolate);
}

void StateMap::Set(v8::Isolate* isolate, const std::string& key, v8::Local<v8::Value> value) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    entries_[it->second].second.Reset(isolate, value);
    return;
  }
  index_.emplace(key, entries_.size());
  entries_.emplace_back(key, v8::Global<v8::Value>(isolate, value));
}

bool StateMap::Delete(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  entries_[it->second].first.clear();
  entries_[it->second].second.Reset();
  index_.erase(it);
  return true;
}

std::vector<std::string> StateMap::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(index_.size());
  for (const auto& [key, value] : entries_) {
    if (!value.IsEmpty()) keys.push_back(key);
  }
  return keys;
}

// ---- conversions ----

v8::Local<v8::String> Str(v8::Isolate* isolate, std::string_view text) {
  return v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                                 static_cast<int>(text.size()))
      .ToLocalChecked();
}

v8::Local<v8::String> Name(v8::Isolate* isolate, std::string_view text) {
  return v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kInternalized,
                                 static_cast<int>(text.size()))
      .ToLocalChecked();
}

std::string Utf8(v8::Isolate* isolate, v8::Local<v8::Value> v) {
  v8::Local<v8::String> s;
  if (v->IsString()) {
    s = v.As<v8::String>();
  } else if (!v->ToString(isolate->GetCurrentContext()).ToLocal(&s)) {
    return std::string();
  }
  constexpr int kFlags = v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8;
  // Short texts (keys, most values) in one pass through a buffer that always fits: at most
  // three bytes per UTF-16 unit.
  if (const int n = s->Length(); n <= 128) {
    char buf[3 * 128];
    const int written = s->WriteUtf8(isolate, buf, 3 * n, nullptr, kFlags);
    return std::string(buf, static_cast<size_t>(written));
  }
  // Straight into the result: one allocation.
  std::string out(static_cast<size_t>(s->Utf8Length(isolate)), '\0');
  s->WriteUtf8(isolate, out.data(), static_cast<int>(out.size()), nullptr, kFlags);
  return out;
}

v8::Local<v8::Value> Property(v8::Local<v8::Context> context, v8::Local<v8::Value> holder,
                              v8::Local<v8::String> key) {
  v8::Local<v8::Value> out;
  if (!holder->IsObject() || !holder.As<v8::Object>()->Get(context, key).ToLocal(&out)) {
    return v8::Undefined(context->GetIsolate());
  }
  return out;
}

v8::MaybeLocal<v8::Function> MakeFunction(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                          std::string_view factory,
                                          std::span<v8::Local<v8::Value>> args) {
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> made, fn;
  if (!v8::Script::Compile(context, Str(isolate, factory)).ToLocal(&script) ||
      !script->Run(context).ToLocal(&made) || !made->IsFunction() ||
      !made.As<v8::Function>()
           ->Call(context, v8::Undefined(isolate), static_cast<int>(args.size()), args.data())
           .ToLocal(&fn) ||
      !fn->IsFunction()) {
    return {};
  }
  return fn.As<v8::Function>();
}

}  // namespace jslib::detail
