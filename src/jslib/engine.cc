#include "jslib/engine.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "jslib/memory_budget.h"
#include "jslib/packages/embedded.h"
#include "logger/logger.h"

namespace jslib::detail {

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

v8::Isolate* Engine::NewIsolate() {
  v8::Isolate::CreateParams params;
  params.snapshot_blob = &image_;
  params.array_buffer_allocator = allocator_.get();
  params.external_references = kExternalReferences;
  return v8::Isolate::New(params);
}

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
  WatchMemory(*instance);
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

}  // namespace jslib::detail
