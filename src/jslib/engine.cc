#include "jslib/engine.h"

#include <openssl/rand.h>

#include <algorithm>
#include <tuple>

#include "jslib/packages/embedded.h"
#include "logger/logger.h"
#include "strfmt/printf.h"

namespace jslib::detail {

// ---- watchdog ----

Watchdog::Watchdog() : thread_([this] { Loop(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::uint64_t Watchdog::Arm(v8::Isolate* isolate, logger::Clock::time_point deadline) {
  std::uint64_t ticket;
  {
    std::lock_guard lock(mu_);
    ticket = next_++;
    entries_.emplace(ticket, Entry{isolate, deadline});
  }
  cv_.notify_all();
  return ticket;
}

bool Watchdog::Disarm(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(ticket);
  if (it == entries_.end()) return false;
  const bool fired = it->second.fired;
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
      if (e.deadline <= now) {
        // Under the lock, so that Disarm knows whether this happened.
        e.fired = true;
        e.isolate->TerminateExecution();
      } else {
        next = std::min(next, e.deadline);
      }
    }
    if (next == logger::Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, next);
    }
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

constexpr const char* kAliases =
    "_ = lodash; CryptoJS = cryptoJs; Buffer = Buffer.Buffer; formulajs = formulajsformulajs;"
    " iconv = iconvLite;";

}  // namespace

const std::intptr_t* ExternalReferences() {
  return kExternalReferences;
}

// ---- engine ----

Engine& Engine::Get() {
  static Engine engine;
  return engine;
}

Engine::Engine() {
  v8::V8::InitializeICU();
  platform_ = v8::platform::NewDefaultPlatform();
  v8::V8::InitializePlatform(platform_.get());
  v8::V8::Initialize();
  allocator_.reset(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
  MakeImage();
}

// The libraries are compiled and run once, into a start-up image with their compiled code, so
// that each VM begins from a copy of the result instead of running them again.
void Engine::MakeImage() {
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
      v8::TryCatch tc(isolate);
      v8::ScriptOrigin origin(isolate, Str(isolate, file.path));
      v8::ScriptCompiler::Source source(Str(isolate, file.data), origin);
      v8::Local<v8::Script> script;
      if (!v8::ScriptCompiler::Compile(context, &source).ToLocal(&script)) {
        logger::Fatalf("compile %s err,%s", file.path, ExceptionError(isolate, tc).Text());
      }
      if (library_error_) continue;
      if (script->Run(context).IsEmpty()) library_error_ = ExceptionError(isolate, tc);
    }
    if (!library_error_) {
      v8::TryCatch tc(isolate);
      auto aliases = v8::Script::Compile(context, Str(isolate, kAliases)).ToLocalChecked();
      if (aliases->Run(context).IsEmpty()) library_error_ = ExceptionError(isolate, tc);
    }
    creator.SetDefaultContext(context);
  }
  image_ = creator.CreateBlob(v8::SnapshotCreator::FunctionCodeHandling::kKeep);
}

v8::Isolate* Engine::NewIsolate() {
  v8::Isolate::CreateParams params;
  params.snapshot_blob = &image_;
  params.array_buffer_allocator = allocator_.get();
  params.external_references = kExternalReferences;
  return v8::Isolate::New(params);
}

v8::Isolate* Engine::SharedIsolate() {
  std::lock_guard lock(shared_mu_);
  if (shared_.empty()) {
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    for (unsigned i = 0; i < n; ++i) shared_.push_back(NewIsolate());
  }
  return shared_[shared_next_++ % shared_.size()];
}

IsolateData& IsolateData::Of(v8::Isolate* isolate) {
  auto* data = static_cast<IsolateData*>(isolate->GetData(0));
  if (data == nullptr) {
    data = new IsolateData();  // lives as long as the isolate; freed in ~VmState for own ones
    isolate->SetData(0, data);
  }
  return *data;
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

VmState::~VmState() {
  {
    v8::Locker locker(isolate);
    v8::Isolate::Scope isolate_scope(isolate);
    state = StateMap();
    modules.clear();
    console.Reset();
    noop.Reset();
    context.Reset();
    if (own_isolate) {
      delete static_cast<IsolateData*>(isolate->GetData(0));
      isolate->SetData(0, nullptr);
    } else {
      isolate->ContextDisposedNotification();
    }
  }
  if (own_isolate) isolate->Dispose();
}

void VmState::Interrupt(errors::Error err) {
  interrupt = std::move(err);
  isolate->TerminateExecution();
  // Termination is only requested above; entering script code makes it take effect now.
  auto fn = noop.Get(isolate);
  std::ignore = fn->Call(isolate->GetCurrentContext(), v8::Undefined(isolate), 0, nullptr);
}

ScopeState::ScopeState(VmState& state, const logger::Context& c)
    : locker(state.isolate),
      isolate_scope(state.isolate),
      handles(state.isolate),
      context(state.context.Get(state.isolate)),
      context_scope(context),
      ctx(c),
      vm(state) {}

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

std::string Utf8(v8::Isolate* isolate, v8::Local<v8::Value> v) {
  v8::String::Utf8Value text(isolate, v);
  return *text == nullptr ? std::string() : std::string(*text, static_cast<size_t>(text.length()));
}

}  // namespace jslib::detail
